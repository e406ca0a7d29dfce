// Remote path rules of the browser: typed paths, parents, joins, breadcrumbs, names, and the
// paths that may be typed into the terminal.

export const QUICK_PATH_DESCRIPTIONS: Readonly<Record<string, string>> = {
  '/': 'Root directory — top of the file system',
  '/home': 'User home directories',
  '/etc': 'System configuration files',
  '/var': 'Variable data — logs, caches, spool',
  '/var/log': 'System and application logs',
  '/tmp': 'Temporary files — cleared on reboot',
  '/opt': 'Third-party / optional software',
  '/usr': 'User programs and libraries',
  '/usr/bin': 'Common user commands',
  '/usr/local': 'Locally installed software',
  '/root': "Root user's home directory",
  '/srv': 'Service data (web, FTP)',
  '/dev': 'Device files',
  '/proc': 'Process and kernel info (virtual)',
  '/sys': 'System hardware info (virtual)',
};

export const QUICK_PATHS: readonly { label: string; path: string }[] = [
  { label: '~', path: '/home' },
  { label: '/etc', path: '/etc' },
  { label: '/var/log', path: '/var/log' },
  { label: '/tmp', path: '/tmp' },
];

/** The typed-path input's text as a path to load, or null when nothing is left. */
export function normalizeTypedPath(text: string): string | null {
  let path = text.trim();
  if (path.length >= 2) {
    const first = path[0];
    if ((first === '"' || first === "'") && path[path.length - 1] === first) path = path.slice(1, -1).trim();
  }
  if (path === '') return null;
  if (!path.startsWith('/') && !path.startsWith('~')) path = `/${path}`;
  path = path.replace(/\/+/g, '/');
  if (path.length > 1) path = path.replace(/\/+$/, '');
  return path === '' ? '/' : path;
}

/** The path with its last "/"-separated part removed; "/" when nothing is left. */
export function parentPath(path: string): string {
  const cut = path.slice(0, path.lastIndexOf('/'));
  return cut === '' ? '/' : cut;
}

export function joinPath(folder: string, name: string): string {
  return folder === '/' ? `/${name}` : `${folder}/${name}`;
}

/** What the path display shows: the last part, or "/" at the root. */
export function lastPart(path: string): string {
  const part = path.slice(path.lastIndexOf('/') + 1);
  return part === '' ? '/' : part;
}

export interface Crumb {
  label: string;
  path: string;
}

/** "/" and then each part of the path, each with the folder up to it. */
export function breadcrumbs(path: string): Crumb[] {
  const crumbs: Crumb[] = [{ label: '/', path: '/' }];
  let prefix = '';
  for (const part of path.split('/')) {
    if (part === '') continue;
    prefix += `/${part}`;
    crumbs.push({ label: part, path: prefix });
  }
  return crumbs;
}

export function crumbTooltip(path: string): string {
  return QUICK_PATH_DESCRIPTIONS[path] ?? path;
}

/** Rename and new folder accept a name that is not empty and holds no "/", "\", ".." or NUL. */
export function isValidName(name: string): boolean {
  const trimmed = name.trim();
  return trimmed !== '' && !/[/\\\0]/.test(trimmed) && !trimmed.includes('..');
}

// A control character in a folder name typed as part of `cd '…'` can erase or end the line
// and run the rest of the name as a command, so such a path never goes to the terminal.
const CONTROL_CHARACTER = /[\u0000-\u001f\u007f-\u009f]/;

export function isSafeForTerminal(path: string): boolean {
  return !CONTROL_CHARACTER.test(path);
}

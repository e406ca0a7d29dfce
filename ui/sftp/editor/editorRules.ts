// Which remote files open in the editor, and how the editor colours them.
import type { RemoteFileEntry } from '../../app/backendTypes';

const EDITABLE_EXTENSIONS = new Set([
  'txt', 'sh', 'bash', 'zsh', 'fish', 'yml', 'yaml', 'json', 'xml', 'html', 'css', 'conf', 'cfg', 'env', 'log',
  'ini', 'toml', 'md', 'markdown', 'rst', 'js', 'ts', 'jsx', 'tsx', 'py', 'rb', 'go', 'rs', 'c', 'cpp', 'h',
  'hpp', 'java', 'kt', 'swift', 'sql', 'graphql', 'proto', 'dockerfile', 'makefile', 'gitignore', 'csv',
  'properties', 'service', 'timer',
]);

const EDITABLE_NAMES = new Set([
  'Makefile', 'Dockerfile', 'Vagrantfile', 'Procfile', '.gitignore', '.env', '.bashrc', '.zshrc', '.profile',
  'README', 'LICENSE', 'CHANGELOG',
]);

// Files without an extension are usually text (scripts, configs); above this size they are
// more likely binaries, which go to a download instead.
const EXTENSIONLESS_LIMIT_BYTES = 1_048_576;

const LANGUAGES: Record<string, string> = {
  json: 'json', ts: 'typescript', tsx: 'typescript', js: 'javascript', jsx: 'javascript', py: 'python',
  sh: 'shell', bash: 'shell', yml: 'yaml', yaml: 'yaml', md: 'markdown', xml: 'xml', html: 'html', css: 'css',
  toml: 'toml', ini: 'ini', conf: 'plaintext', env: 'plaintext', log: 'plaintext', rs: 'rust', go: 'go',
  sql: 'sql', dockerfile: 'dockerfile',
};

/** The lower-cased text after the last "." of a name, or null when the "." is the first character or missing. */
function extensionOf(name: string): string | null {
  const dot = name.lastIndexOf('.');
  if (dot <= 0) return null;
  const extension = name.slice(dot + 1).toLowerCase();
  return extension === '' ? null : extension;
}

export function isEditableFile(entry: Pick<RemoteFileEntry, 'name' | 'is_dir' | 'size'>): boolean {
  if (entry.is_dir) return false;
  const extension = extensionOf(entry.name);
  if (extension !== null && EDITABLE_EXTENSIONS.has(extension)) return true;
  if (EDITABLE_NAMES.has(entry.name)) return true;
  return extension === null && entry.size < EXTENSIONLESS_LIMIT_BYTES;
}

export function languageForPath(path: string): string {
  const key = path.slice(path.lastIndexOf('.') + 1).toLowerCase();
  return Object.hasOwn(LANGUAGES, key) ? LANGUAGES[key] : 'plaintext';
}

export function editorTheme(uiTheme: unknown): 'light' | 'vs-dark' {
  return uiTheme === 'aero' ? 'light' : 'vs-dark';
}

export function saveShortcutHint(platform: string): string {
  return `${platform.includes('Mac') ? '⌘S' : 'Ctrl+S'} to save`;
}

export function fileNameOf(path: string): string {
  return path.slice(path.lastIndexOf('/') + 1);
}

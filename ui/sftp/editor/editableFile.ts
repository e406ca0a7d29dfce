// Which remote files the browser opens in the editor; every other file is downloaded.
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

// A file without an extension is taken for text only while it is this small.
const PLAIN_NAME_LIMIT_BYTES = 1048576;

function extensionOf(name: string): string {
  const dot = name.lastIndexOf('.');
  return dot <= 0 ? '' : name.slice(dot + 1).toLowerCase();
}

export function isEditableFile(entry: Pick<RemoteFileEntry, 'name' | 'is_dir' | 'size'>): boolean {
  if (entry.is_dir) return false;
  const extension = extensionOf(entry.name);
  if (EDITABLE_EXTENSIONS.has(extension) || EDITABLE_NAMES.has(entry.name)) return true;
  return extension === '' && entry.size < PLAIN_NAME_LIMIT_BYTES;
}

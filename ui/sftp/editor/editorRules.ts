// How the editor colours a file and labels its controls.
const LANGUAGES: Record<string, string> = {
  json: 'json', ts: 'typescript', tsx: 'typescript', js: 'javascript', jsx: 'javascript', py: 'python',
  sh: 'shell', bash: 'shell', yml: 'yaml', yaml: 'yaml', md: 'markdown', xml: 'xml', html: 'html', css: 'css',
  toml: 'toml', ini: 'ini', conf: 'plaintext', env: 'plaintext', log: 'plaintext', rs: 'rust', go: 'go',
  sql: 'sql', dockerfile: 'dockerfile',
};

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

export interface Shortcut {
  keys: string;
  description: string;
}

export interface ShortcutSection {
  title: string;
  shortcuts: Shortcut[];
}

/** "⌘" where the web view reports a Mac platform, "Ctrl" elsewhere. */
export function modifierLabel(platform: string): string {
  return platform.toUpperCase().includes('MAC') ? '⌘' : 'Ctrl';
}

/** The list shown in the shortcuts dialog; the keys themselves are handled where they act. */
export function shortcutSections(platform: string): ShortcutSection[] {
  const mod = (key: string) => `${modifierLabel(platform)} + ${key}`;
  return [
    {
      title: 'General',
      shortcuts: [
        { keys: mod('/'), description: 'Toggle shortcuts panel' },
        { keys: mod(','), description: 'Open settings' },
      ],
    },
    {
      title: 'SFTP File Browser',
      shortcuts: [
        { keys: mod('F'), description: 'Search files in current directory' },
        { keys: '↑ / ↓', description: 'Navigate file list' },
        { keys: 'Enter', description: 'Open selected file or folder' },
        { keys: 'Delete', description: 'Delete selected item' },
        { keys: 'A – Z', description: 'Jump to file starting with letter' },
        { keys: 'Escape', description: 'Close search / deselect' },
      ],
    },
    {
      title: 'File Editor',
      shortcuts: [
        { keys: mod('S'), description: 'Save file to server' },
        { keys: 'Escape', description: 'Close editor' },
      ],
    },
    {
      title: 'Terminal',
      shortcuts: [
        { keys: mod('C'), description: 'Copy (when text selected)' },
        { keys: mod('V'), description: 'Paste' },
      ],
    },
  ];
}

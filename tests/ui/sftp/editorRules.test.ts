import { describe, expect, it } from 'vitest';
import { isEditableFile } from '../../../ui/sftp/editor/editableFile';
import { editorTheme, languageForPath, saveShortcutHint } from '../../../ui/sftp/editor/editorRules';

const file = (name: string, size = 10) => ({ name, is_dir: false, size });

describe('isEditableFile', () => {
  it.each([
    ['notes just below 1 MiB', file('notes', 1_048_575), true],
    ['notes of exactly 1 MiB', file('notes', 1_048_576), false],
    ['Makefile of any size', file('Makefile', 5_000_000), true],
    ['makefile below 1 MiB (no extension)', file('makefile', 100), true],
    ['makefile of 1 MiB', file('makefile', 1_048_576), false],
    ['script.PY (extension case ignored)', file('script.PY'), true],
    ['README.MD', file('README.MD'), true],
    ['.bashrc by name', file('.bashrc', 5_000_000), true],
    ['.npmrc: leading dot, no extension, small', file('.npmrc'), true],
    ['archive.tar.gz: unknown extension gz', file('archive.tar.gz'), false],
    ['name ending in a dot counts as no extension', file('name.', 10), true],
    ['name ending in a dot, 1 MiB', file('name.', 1_048_576), false],
    ['unknown extension, small', file('photo.png', 10), false],
    ['timer unit', file('backup.timer'), true],
    ['a folder named like a text file', { name: 'conf.d.txt', is_dir: true, size: 0 }, false],
  ])('%s', (_label, entry, expected) => {
    expect(isEditableFile(entry)).toBe(expected);
  });
});

describe('languageForPath', () => {
  it.each([
    ['/srv/app/script.PY', 'python'],
    ['/home/u/.bashrc', 'plaintext'],
    ['/home/u/.env', 'plaintext'],
    ['/srv/Dockerfile', 'plaintext'],
    ['/srv/app.dockerfile', 'dockerfile'],
    ['/etc/app/config.yml', 'yaml'],
    ['/etc/app/index.tsx', 'typescript'],
    ['/etc/app/main.jsx', 'javascript'],
    ['/etc/nginx/nginx.conf', 'plaintext'],
    ['/etc/app/Cargo.toml', 'toml'],
    ['/etc/app/notes.txt', 'plaintext'],
    ['/etc/app.d/noextension', 'plaintext'],
    ['/x/constructor', 'plaintext'],
    ['/x/a.toString', 'plaintext'],
  ])('%s → %s', (path, language) => {
    expect(languageForPath(path)).toBe(language);
  });
});

describe('theme and shortcut hint', () => {
  it.each([
    ['aero', 'light'],
    ['deep-terminal', 'vs-dark'],
    [undefined, 'vs-dark'],
  ])('ui_theme %s gives %s', (uiTheme, theme) => {
    expect(editorTheme(uiTheme)).toBe(theme);
  });

  it.each([
    ['MacIntel', '⌘S to save'],
    ['Linux x86_64', 'Ctrl+S to save'],
  ])('platform %s', (platform, hint) => {
    expect(saveShortcutHint(platform)).toBe(hint);
  });
});

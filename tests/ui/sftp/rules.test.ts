import { describe, expect, it } from 'vitest';
import type { RemoteFileEntry } from '../../../ui/app/backendTypes';
import { isEditableFile } from '../../../ui/sftp/editor/editableFile';
import {
  arrowTarget,
  clickSelection,
  entryDetail,
  folderSummary,
  formatModified,
  formatSize,
  shownEntries,
  typeAheadTarget,
  type Selection,
} from '../../../ui/sftp/listingRules';
import {
  breadcrumbs,
  crumbTooltip,
  isSafeForTerminal,
  isValidName,
  joinPath,
  lastPart,
  normalizeTypedPath,
  parentPath,
} from '../../../ui/sftp/pathRules';

const entry = (name: string, isDir = false, size = 0): RemoteFileEntry => ({
  name,
  path: `/d/${name}`,
  is_dir: isDir,
  size,
  modified: null,
  permissions: null,
});

describe('path rules', () => {
  it.each([
    ['/var//log/', '/var/log'],
    ['etc', '/etc'],
    ['  "/srv/my files"  ', '/srv/my files'],
    ["'/tmp/'", '/tmp'],
    ['"/tmp\'', '/"/tmp\''],
    ['~x', '~x'],
    ['~/projects//a/', '~/projects/a'],
    ['///', '/'],
    ['/', '/'],
    ['""', null],
    ['   ', null],
  ])('a typed %j loads %j', (typed, path) => {
    expect(normalizeTypedPath(typed)).toBe(path);
  });

  it.each([
    ['/', '/', '/'],
    ['/etc', '/', 'etc'],
    ['/var/log/nginx', '/var/log', 'nginx'],
  ])('%s has the parent %s and shows %s', (path, parent, shown) => {
    expect(parentPath(path)).toBe(parent);
    expect(lastPart(path)).toBe(shown);
  });

  it('joins at the root and below it', () => {
    expect(joinPath('/', 'a')).toBe('/a');
    expect(joinPath('/srv/www', 'a')).toBe('/srv/www/a');
  });

  it('breadcrumbs name each folder up to the current one, with the known descriptions as tooltips', () => {
    expect(breadcrumbs('/')).toEqual([{ label: '/', path: '/' }]);
    expect(breadcrumbs('/var/log/nginx')).toEqual([
      { label: '/', path: '/' },
      { label: 'var', path: '/var' },
      { label: 'log', path: '/var/log' },
      { label: 'nginx', path: '/var/log/nginx' },
    ]);
    expect(breadcrumbs('/var/log/nginx').map((crumb) => crumbTooltip(crumb.path))).toEqual([
      'Root directory — top of the file system',
      'Variable data — logs, caches, spool',
      'System and application logs',
      '/var/log/nginx',
    ]);
  });

  it.each([
    ['report.txt', true],
    ['  spaced  ', true],
    ['a.b.c', true],
    ['', false],
    ['   ', false],
    ['a/b', false],
    ['a\\b', false],
    ['..', false],
    ['x..y', false],
    ['nul\0byte', false],
  ])('the name %j is valid: %s', (name, valid) => {
    expect(isValidName(name)).toBe(valid);
  });

  it.each([
    ['/srv/www', true],
    ["/tmp/it's", true],
    ['/tmp/naïve ✓', true],
    ['/tmp/a\u0015rm -rf ~', false],
    ['/tmp/a\nb', false],
    ['/tmp/a\rb', false],
    ['/tmp/a\u001bb', false],
    ['/tmp/a\u007fb', false],
    ['/tmp/a\u0085b', false],
    ['/tmp/a\u009bb', false],
    ['/tmp/a\u00a0b', true],
  ])('%j may be typed into the terminal: %s', (path, safe) => {
    expect(isSafeForTerminal(path)).toBe(safe);
  });
});

describe('listing rules', () => {
  it('shows folders first, then names in the locale order, filtered by the search as typed', () => {
    const list = [entry('b.txt'), entry('Zeta', true), entry('a.txt'), entry('alpha', true), entry('C.md')];
    expect(shownEntries(list, '').map((e) => e.name)).toEqual(['alpha', 'Zeta', 'a.txt', 'b.txt', 'C.md']);
    expect(shownEntries(list, 'A').map((e) => e.name)).toEqual(['alpha', 'Zeta', 'a.txt']);
    expect(shownEntries(list, '   ').map((e) => e.name)).toHaveLength(5);
    expect(shownEntries([entry('my file'), entry('myfile')], 'y f').map((e) => e.name)).toEqual(['my file']);
  });

  it.each([
    [0, '0 B'],
    [1023, '1023 B'],
    [1024, '1.0 KB'],
    [1536, '1.5 KB'],
    [1048575, '1024.0 KB'],
    [1048576, '1.0 MB'],
    [1073741823, '1024.0 MB'],
    [1073741824, '1.0 GB'],
  ])('%d bytes read %s', (bytes, text) => {
    expect(formatSize(bytes)).toBe(text);
  });

  it('reads dates as seconds or milliseconds, and shows the raw text when they are not numbers', () => {
    const inSeconds = formatModified('1700000000');
    expect(formatModified('1700000000000')).toBe(inSeconds);
    expect(inSeconds).toBe(
      new Date(1700000000000).toLocaleString(undefined, { month: 'short', day: 'numeric', hour: '2-digit', minute: '2-digit' }),
    );
    expect(formatModified(null)).toBe('--');
    expect(formatModified('')).toBe('--');
    expect(formatModified('yesterday')).toBe('yesterday');
  });

  it('the detail line gives the size or "Folder", the permissions and the date when present', () => {
    expect(entryDetail({ ...entry('d', true), permissions: 'rwxr-xr-x' })).toBe('Folder rwxr-xr-x');
    expect(entryDetail(entry('f', false, 2048))).toBe('2.0 KB');
    expect(entryDetail({ ...entry('f', false, 1), modified: '1700000000' })).toBe(`1 B · ${formatModified('1700000000')}`);
  });

  it.each([
    [[], false, 'Empty'],
    [[], true, ''],
    [[entry('a', true)], false, '1 folder'],
    [[entry('a', true), entry('b', true), entry('c')], false, '2 folders, 1 file'],
    [[entry('c'), entry('d')], true, '2 files'],
  ])('the toolbar counts %#', (list, loading, text) => {
    expect(folderSummary(list, loading)).toBe(text);
  });
});

describe('selection', () => {
  // shown order: folders first, then names
  const shown = shownEntries([entry('e'), entry('b', true), entry('d'), entry('a', true), entry('c')], '');
  const paths = (...names: string[]) => names.map((n) => `/d/${n}`);
  const sel = (names: string[], anchor: string | null): Selection => ({ paths: paths(...names), anchor: anchor && `/d/${anchor}` });

  it.each<[string, Selection, string, { toggle: boolean; range: boolean }, Selection]>([
    ['a click selects only the entry', sel(['a', 'c'], 'a'), 'd', { toggle: false, range: false }, sel(['d'], 'd')],
    ['Ctrl adds an entry', sel(['a'], 'a'), 'd', { toggle: true, range: false }, sel(['a', 'd'], 'd')],
    ['Ctrl removes a selected entry', sel(['a', 'd'], 'd'), 'a', { toggle: true, range: false }, sel(['d'], 'a')],
    ['Shift selects the range in shown order', sel(['b'], 'b'), 'd', { toggle: false, range: true }, sel(['b', 'c', 'd'], 'b')],
    ['Shift upwards keeps the anchor', sel(['d'], 'd'), 'a', { toggle: false, range: true }, sel(['b', 'c', 'd', 'a'], 'd')],
    ['Shift without an anchor is a click', sel([], null), 'c', { toggle: false, range: true }, sel(['c'], 'c')],
  ])('%s', (_name, before, clicked, mods, after) => {
    expect(clickSelection(before, shown, `/d/${clicked}`, mods)).toEqual(after);
  });

  it.each<[string, Selection, 1 | -1, number | null]>([
    ['down with nothing selected takes the first', sel([], null), 1, 0],
    ['up with nothing selected takes the last', sel([], null), -1, 4],
    ['down moves after the last-selected', sel(['e', 'b'], 'b'), 1, 2],
    ['down stops at the end', sel(['e'], 'e'), 1, 4],
    ['up stops at the start', sel(['a'], 'a'), -1, 0],
  ])('arrows: %s', (_name, selection, step, index) => {
    expect(arrowTarget(shown, selection, step)).toBe(index);
  });

  it('type-ahead cycles through the names with that first letter', () => {
    const list = shownEntries([entry('beta'), entry('Bravo'), entry('alpha'), entry('box')], '');
    const at = (i: number | null) => (i === null ? null : list[i].name);
    expect(at(typeAheadTarget(list, sel([], null), 'b'))).toBe('beta');
    expect(at(typeAheadTarget(list, sel(['beta'], 'beta'), 'B'))).toBe('box');
    expect(at(typeAheadTarget(list, sel(['box'], 'box'), 'b'))).toBe('Bravo');
    expect(at(typeAheadTarget(list, sel(['Bravo'], 'Bravo'), 'b'))).toBe('beta');
    expect(typeAheadTarget(list, sel([], null), 'z')).toBeNull();
  });
});

describe('isEditableFile', () => {
  it.each([
    [entry('notes', false, 1048575), true],
    [entry('notes', false, 1048576), false],
    [entry('Makefile', false, 5_000_000), true],
    [entry('makefile', false, 1048576), false],
    [entry('makefile', false, 10), true],
    [entry('.bashrc', false, 5_000_000), true],
    [entry('.hidden', false, 10), true],
    [entry('archive.tar.gz', false, 10), false],
    [entry('README.MD', false, 5_000_000), true],
    [entry('script.PY', false, 10), true],
    [entry('name.', false, 10), true],
    [entry('name.', false, 1048576), false],
    [entry('photo.png', false, 10), false],
    [entry('src', true, 10), false],
    [entry('conf.d', true, 10), false],
  ])('%o is editable: %s', (e, editable) => {
    expect(isEditableFile(e)).toBe(editable);
  });
});

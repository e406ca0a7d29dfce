import { describe, expect, it } from 'vitest';
import type { Folder, Session } from '../../../ui/app/records';
import {
  buildLevel,
  bySortOrder,
  isFolderOpen,
  menuEntries,
  planDrop,
  reorderIds,
  selectionLabel,
  type MenuEntry,
} from '../../../ui/sessions/treeRules';

const session = (id: string, extra: Partial<Session> = {}): Session => ({
  id,
  name: `name-${id}`,
  host: `host-${id}`,
  port: 22,
  username: 'user',
  auth_method: { type: 'Password' },
  folder_id: null,
  sort_order: 0,
  ...extra,
});
const folder = (id: string, extra: Partial<Folder> = {}): Folder => ({
  id,
  name: `folder-${id}`,
  parent_id: null,
  color: '',
  sort_order: 0,
  ...extra,
});

describe('buildLevel', () => {
  const folders = [folder('f2', { sort_order: 2 }), folder('f1', { sort_order: 1 }), folder('sub', { parent_id: 'f1' })];
  const sessions = [
    session('b', { sort_order: 1 }),
    session('a', { sort_order: 1 }),
    session('web', { host: 'web01.example.com', sort_order: 0 }),
    session('in', { folder_id: 'f1', name: 'Inner', username: 'Deploy' }),
  ];

  it('orders folders and sessions by sort_order, ties in data order', () => {
    const level = buildLevel(folders, sessions, null, '');
    expect(level.folders.map((f) => f.id)).toEqual(['f1', 'f2']);
    expect(level.sessions.map((s) => s.id)).toEqual(['web', 'b', 'a']);
  });

  it.each([
    ['WEB', null, ['web']],
    ['web', null, ['web']],
    ['deploy', 'f1', ['in']],
    ['deploy', null, []],
    ['  ', null, ['web', 'b', 'a']],
    ['nomatch', 'f1', []],
  ])('search %j at level %j keeps %j', (query, levelId, expected) => {
    const level = buildLevel(folders, sessions, levelId, query);
    expect(level.sessions.map((s) => s.id)).toEqual(expected);
  });

  it('never filters folders, even without matches', () => {
    expect(buildLevel(folders, sessions, null, 'nomatch').folders.map((f) => f.id)).toEqual(['f1', 'f2']);
    expect(buildLevel(folders, sessions, 'f1', 'nomatch').folders.map((f) => f.id)).toEqual(['sub']);
  });

  it.each([
    ['', new Set<string>(), false],
    ['', new Set(['f1']), true],
    ['x', new Set<string>(), true],
    [' ', new Set<string>(), false],
  ])('folder open with query %j and expanded %j: %s', (query, expanded, open) => {
    expect(isFolderOpen('f1', expanded, query)).toBe(open);
  });

  it('bySortOrder is stable', () => {
    const items = [
      { id: 'x', sort_order: 1 },
      { id: 'y', sort_order: 0 },
      { id: 'z', sort_order: 1 },
    ];
    expect(bySortOrder(items).map((i) => i.id)).toEqual(['y', 'x', 'z']);
  });
});

describe('selectionLabel', () => {
  it.each([
    [0, 1, '1 session'],
    [0, 3, '3 sessions'],
    [1, 0, '1 folder'],
    [2, 1, '2 folders + 1 session'],
    [1, 2, '1 folder + 2 sessions'],
    [0, 0, ''],
  ])('%i folders, %i sessions -> %j', (f, s, label) => {
    expect(selectionLabel(f, s)).toBe(label);
  });
});

describe('reorderIds', () => {
  it.each([
    [['1', '2', '3'], '1', '3', ['2', '3', '1']],
    [['1', '2', '3'], '3', '1', ['3', '1', '2']],
    [['1', '2', '3'], '1', '2', ['2', '1', '3']],
    [['1', '2', '3'], '2', '2', ['1', '2', '3']],
    [['1', '2', '3'], '4', '2', null],
    [['1', '2', '3'], '1', '9', null],
  ])('%j: %s onto %s -> %j', (ids, dragged, target, expected) => {
    expect(reorderIds(ids, dragged, target)).toEqual(expected);
  });
});

describe('planDrop', () => {
  const levelSessions = ['s1', 's2', 's3'];
  const levelFolders = ['f1', 'f2'];
  it.each([
    [
      'session into folder',
      { type: 'session', id: 's1' },
      { type: 'folder-into', id: 'f1' },
      { type: 'folder', id: 'f1' },
      { kind: 'move-into', sessionId: 's1', folderId: 'f1' },
    ],
    [
      'session onto session',
      { type: 'session', id: 's1' },
      { type: 'session', id: 's3' },
      { type: 'session', id: 's3' },
      { kind: 'reorder-sessions', ids: ['s2', 's3', 's1'] },
    ],
    [
      'session from another folder onto session',
      { type: 'session', id: 'other' },
      { type: 'session', id: 's3' },
      { type: 'session', id: 's3' },
      { kind: 'none' },
    ],
    [
      'folder onto folder of the same level',
      { type: 'folder', id: 'f2' },
      { type: 'folder', id: 'f1' },
      { type: 'folder', id: 'f1' },
      { kind: 'reorder-folders', ids: ['f2', 'f1'] },
    ],
    [
      'folder onto folder of another level',
      { type: 'folder', id: 'deep' },
      { type: 'folder', id: 'f1' },
      { type: 'folder', id: 'f1' },
      { kind: 'none' },
    ],
    [
      'folder onto session',
      { type: 'folder', id: 'f1' },
      { type: 'session', id: 's1' },
      { type: 'session', id: 's1' },
      { kind: 'none' },
    ],
    ['nothing dragged', null, null, { type: 'session', id: 's1' }, { kind: 'none' }],
  ] as const)('%s', (_name, drag, target, row, expected) => {
    expect(planDrop(drag, target, row, levelSessions, levelFolders)).toEqual(expected);
  });
});

describe('menuEntries', () => {
  const labels = (entries: MenuEntry[]) => entries.map((e) => (e === 'separator' ? '|' : e.label));
  const s1 = session('s1');
  const f1 = folder('f1');
  const exportAll = ['Export as CSV', 'Export with Passwords (.tarnowick)'];
  const folderExports = ['|', 'Export Folder as CSV', 'Export Folder with Passwords (.tarnowick)', '|'];
  it.each([
    ['empty', { kind: 'empty' }, [], [], ['New Folder', 'New Session', '|', 'Import Sessions', ...exportAll]],
    [
      'empty, with a selection',
      { kind: 'empty' },
      ['s1'],
      ['f1', 'f2'],
      [
        'New Folder',
        'New Session',
        '|',
        'Import Sessions',
        'Export 2 folders + 1 session as CSV',
        'Export 2 folders + 1 session with Passwords (.tarnowick)',
      ],
    ],
    ['export button', { kind: 'export' }, [], [], exportAll],
    [
      'export button, with a selection',
      { kind: 'export' },
      ['s1', 's2'],
      [],
      ['Export 2 sessions as CSV', 'Export 2 sessions with Passwords (.tarnowick)'],
    ],
    [
      'folder, not selected',
      { kind: 'folder', folder: f1 },
      [],
      [],
      ['Add Session', 'Add Subfolder', 'Select', ...folderExports, 'Rename', 'Delete'],
    ],
    [
      'folder, selected',
      { kind: 'folder', folder: f1 },
      [],
      ['f1'],
      ['Add Session', 'Add Subfolder', 'Deselect', ...folderExports, 'Rename', 'Delete'],
    ],
    [
      'session, nothing selected',
      { kind: 'session', session: s1 },
      [],
      [],
      ['Connect', '|', 'Edit', 'Move to Folder', 'Select', '|', 'Delete'],
    ],
    [
      'session, others selected',
      { kind: 'session', session: s1 },
      ['s2'],
      [],
      ['Connect', '|', 'Edit', 'Move to Folder', 'Select', '|', 'Delete'],
    ],
    [
      'session, itself selected',
      { kind: 'session', session: s1 },
      ['s1', 's2'],
      [],
      [
        'Select All',
        'Deselect All',
        '|',
        'Move to Folder (2)',
        'Export 2 sessions as CSV',
        'Export 2 sessions with Passwords (.tarnowick)',
        '|',
        'Delete (2)',
      ],
    ],
    [
      'session, itself and a folder selected',
      { kind: 'session', session: s1 },
      ['s1'],
      ['f1'],
      [
        'Select All',
        'Deselect All',
        '|',
        'Export 1 folder + 1 session as CSV',
        'Export 1 folder + 1 session with Passwords (.tarnowick)',
      ],
    ],
  ] as const)('%s', (_name, target, sessions, folders, expected) => {
    expect(labels(menuEntries(target, { sessions, folders }))).toEqual(expected);
  });

  it('marks only the delete entries as dangerous', () => {
    const entries = menuEntries({ kind: 'session', session: s1 }, { sessions: [], folders: [] });
    const danger = entries.filter((e) => e !== 'separator' && e.danger).map((e) => (e as { label: string }).label);
    expect(danger).toEqual(['Delete']);
  });
});

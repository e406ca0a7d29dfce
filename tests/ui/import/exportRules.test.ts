import { describe, expect, it } from 'vitest';
import type { Session } from '../../../ui/app/records';
import {
  buildSessionsCsv,
  collectFolderSessions,
  csvField,
  nativeExportFileName,
  planNativeExport,
  selectedSessions,
} from '../../../ui/import/exportRules';
import { folder, session } from './records';

describe('csvField', () => {
  it.each([
    ['plain', 'web-01', 'web-01'],
    ['a comma', 'Prod, EU', '"Prod, EU"'],
    ['a double quote', 'the "big" one', '"the ""big"" one"'],
    ['a line feed', 'two\nlines', '"two\nlines"'],
    ['a carriage return alone', 'odd\rname', 'odd\rname'],
    ['only a quote', '"', '""""'],
    ['empty', '', ''],
    ['a leading blank', ' spaced', ' spaced'],
  ])('%s', (_what, field, expected) => {
    expect(csvField(field)).toBe(expected);
  });
});

describe('buildSessionsCsv', () => {
  it('writes the header and one line per session, naming only the direct folder', () => {
    const folders = [folder('top', { name: 'Prod' }), folder('sub', { parent_id: 'top', name: 'Web, EU' })];
    const sessions = [
      session('a', { name: 'A', host: 'a.lan', port: 2222, username: 'deploy', folder_id: 'sub' }),
      session('b', {
        name: 'B "key"',
        auth_method: { type: 'PrivateKey', path: '~/.ssh/id_ed25519' },
        username: '',
        folder_id: 'top',
      }),
      session('c', { name: 'C', folder_id: 'gone' }),
    ];
    expect(buildSessionsCsv(sessions, folders)).toBe(
      [
        'name,host,port,username,auth_type,key_path,folder',
        'A,a.lan,2222,deploy,password,,"Web, EU"',
        '"B ""key""",b.lan,22,,key,~/.ssh/id_ed25519,Prod',
        'C,c.lan,22,root,password,,',
      ].join('\n'),
    );
  });

  it('is only the header for no sessions', () => {
    expect(buildSessionsCsv([], [])).toBe('name,host,port,username,auth_type,key_path,folder');
  });
});

describe('choosing sessions', () => {
  // top > mid > low, and a separate folder; one session in each, one at the root
  const folders = [
    folder('low', { parent_id: 'mid' }),
    folder('top'),
    folder('mid', { parent_id: 'top' }),
    folder('other'),
  ];
  const sessions = [
    session('in-low', { folder_id: 'low' }),
    session('root'),
    session('in-top', { folder_id: 'top' }),
    session('in-other', { folder_id: 'other' }),
    session('in-mid', { folder_id: 'mid' }),
  ];
  const ids = (list: Session[]) => list.map((s) => s.id);

  it('a folder takes its whole sub-tree in data order, whatever order the folders are listed in', () => {
    expect(ids(collectFolderSessions('top', sessions, folders))).toEqual(['in-low', 'in-top', 'in-mid']);
    expect(ids(collectFolderSessions('mid', sessions, folders))).toEqual(['in-low', 'in-mid']);
    expect(collectFolderSessions('empty', sessions, [...folders, folder('empty')])).toEqual([]);
  });

  it('a cycle of parents ends', () => {
    const loop = [folder('x', { parent_id: 'y' }), folder('y', { parent_id: 'x' })];
    expect(ids(collectFolderSessions('x', [session('s', { folder_id: 'y' })], loop))).toEqual(['s']);
  });

  it('the selection is the chosen sessions and the sub-trees of the chosen folders, in data order', () => {
    expect(ids(selectedSessions({ sessions: ['in-other', 'root'], folders: ['mid'] }, sessions, folders))).toEqual([
      'in-low',
      'root',
      'in-other',
      'in-mid',
    ]);
  });
});

describe('nativeExportFileName', () => {
  it.each([
    ['Prod', 'Prod.tarnowick'],
    ['a/b: c', 'a_b_ c.tarnowick'],
    ['\\*?"<>|', '_______.tarnowick'],
    ['tab\there\u0001', 'tab_here_.tarnowick'],
    ['   ', 'sessions.tarnowick'],
    ['  padded  ', 'padded.tarnowick'],
    ['', 'sessions.tarnowick'],
  ])('%j', (name, expected) => {
    expect(nativeExportFileName(name)).toBe(expected);
  });
});

describe('planNativeExport', () => {
  it.each([
    [
      'a folder, whatever is selected',
      folder('f', { name: 'Team/Ops' }),
      { sessions: ['s'], folders: [] },
      { folderIds: ['f'], fileName: 'Team_Ops.tarnowick', clearSelection: false },
    ],
    [
      'the selection, both lists even when one is empty',
      undefined,
      { sessions: ['s1', 's2'], folders: [] },
      { sessionIds: ['s1', 's2'], folderIds: [], fileName: 'sessions.tarnowick', clearSelection: true },
    ],
    ['everything', undefined, { sessions: [], folders: [] }, { fileName: 'sessions.tarnowick', clearSelection: false }],
  ])('%s', (_what, target, selection, expected) => {
    expect(planNativeExport(target, selection)).toEqual(expected);
  });
});

import { describe, expect, it } from 'vitest';
import {
  allSelected,
  duplicateNotice,
  groupCandidates,
  isNativeExportFile,
  previewRows,
  resizedWidth,
  SESSION_FILE_FILTERS,
  toggleAll,
} from '../../../ui/import/importRules';
import { candidate, duplicate as dup } from './records';

describe('the browse filters', () => {
  it('offer the session files, the extension-less config by its exact name, and every file', () => {
    expect(SESSION_FILE_FILTERS).toEqual([
      {
        name: 'Session Files',
        extensions: ['mxtsessions', 'ini', 'xml', 'csv', 'conf', 'config', 'cfg', 'txt', 'tarnowick'],
        names: ['config'],
      },
      { name: 'All files', extensions: ['*'] },
    ]);
  });
});

describe('isNativeExportFile', () => {
  it.each([
    ['/home/u/Team.TARNOWICK', true],
    ['/home/u/backup.tarnowick', true],
    ['/home/u/backup.tarnowick.csv', false],
    ['/home/u/tarnowick', false],
  ])('%s', (path, expected) => {
    expect(isNativeExportFile(path)).toBe(expected);
  });
});

describe('Select All', () => {
  it.each([
    ['every new one selected', [candidate('a'), dup('b')], true],
    ['a new one unselected', [candidate('a'), candidate('b', { selected: false })], false],
    ['only duplicates, even when checked', [dup('a', { selected: true })], false],
    ['nothing', [], false],
  ])('is checked: %s', (_what, list, expected) => {
    expect(allSelected(list)).toBe(expected);
  });

  it('flips the new candidates and leaves duplicates as they are', () => {
    const list = [candidate('a'), candidate('b', { selected: false }), dup('c'), dup('d', { selected: true })];
    const on = toggleAll(list);
    expect(on.map((c) => c.selected)).toEqual([true, true, false, true]);
    expect(toggleAll(on).map((c) => c.selected)).toEqual([false, false, false, true]);
  });

  it('changes nothing when every candidate is a duplicate', () => {
    const list = [dup('a'), dup('b')];
    expect(toggleAll(list)).toEqual(list);
  });
});

describe('groups', () => {
  it('put the top level first, then the folders in locale order, each in file order', () => {
    const list = [
      candidate('w1', { folder_path: ['Prod', 'Web'] }),
      candidate('r1'),
      candidate('d1', { folder_path: ['Dev'] }),
      candidate('w2', { folder_path: ['Prod', 'Web'] }),
      candidate('r2'),
      candidate('e1', { folder_path: ['émigré'] }),
    ];
    const groups = groupCandidates(list);
    expect(groups).toEqual([
      { label: '', indexes: [1, 4] },
      { label: 'Dev', indexes: [2] },
      { label: 'émigré', indexes: [5] },
      { label: 'Prod / Web', indexes: [0, 3] },
    ]);
    expect(previewRows(groups)).toEqual([
      { kind: 'candidate', index: 1 },
      { kind: 'candidate', index: 4 },
      { kind: 'group', label: 'Dev' },
      { kind: 'candidate', index: 2 },
      { kind: 'group', label: 'émigré' },
      { kind: 'candidate', index: 5 },
      { kind: 'group', label: 'Prod / Web' },
      { kind: 'candidate', index: 0 },
      { kind: 'candidate', index: 3 },
    ]);
  });
});

describe('texts and widths', () => {
  it.each([
    [1, '1 session', ' already exist in Tarnowick and is deselected.'],
    [2, '2 sessions', ' already exist in Tarnowick and are deselected.'],
  ])('the duplicate notice for %i', (count, bold, start) => {
    const notice = duplicateNotice(count);
    expect(notice.bold).toBe(bold);
    expect(notice.rest).toBe(`${start} You can still import them individually by checking their boxes.`);
  });

  it.each([
    [220, 100, 150, 270],
    [220, 300, 0, 50],
    [60, 10, 5, 55],
  ])('a column of %i dragged from %i to %i is %i wide', (start, from, to, expected) => {
    expect(resizedWidth(start, from, to)).toBe(expected);
  });
});

// Pure rules of the import dialog: which files go where, the preview's groups and counts,
// and the texts that depend on a count.
import type { ImportCandidate } from '../app/backendTypes';
import type { DialogFilter } from '../app/shell';

/** The extensions the import readers know, and the export file's own. */
export const SESSION_FILE_EXTENSIONS = ['mxtsessions', 'ini', 'xml', 'csv', 'conf', 'config', 'cfg', 'txt', 'tarnowick'];

// The OpenSSH client configuration has no extension: without its exact name (and the
// catch-all beside it) the card's own example, ~/.ssh/config, could not be picked.
export const SESSION_FILE_FILTERS: DialogFilter[] = [
  { name: 'Session Files', extensions: SESSION_FILE_EXTENSIONS, names: ['config'] },
  { name: 'All files', extensions: ['*'] },
];

export function isNativeExportFile(path: string): boolean {
  return path.toLowerCase().endsWith('.tarnowick');
}

export function plural(count: number, noun: string): string {
  return `${count} ${noun}${count === 1 ? '' : 's'}`;
}

export function selectedCount(candidates: readonly ImportCandidate[]): number {
  let n = 0;
  for (const c of candidates) if (c.selected) n++;
  return n;
}

export function duplicateCount(candidates: readonly ImportCandidate[]): number {
  let n = 0;
  for (const c of candidates) if (c.is_duplicate) n++;
  return n;
}

/** At least one candidate is new, and every new one is selected. */
export function allSelected(candidates: readonly ImportCandidate[]): boolean {
  let anyNew = false;
  for (const c of candidates) {
    if (c.is_duplicate) continue;
    anyNew = true;
    if (!c.selected) return false;
  }
  return anyNew;
}

/** "Select All" flips the new candidates only; duplicates keep their boxes. */
export function toggleAll(candidates: readonly ImportCandidate[]): ImportCandidate[] {
  const target = !allSelected(candidates);
  return candidates.map((c) => (c.is_duplicate || c.selected === target ? c : { ...c, selected: target }));
}

export function toggleOne(candidates: readonly ImportCandidate[], index: number): ImportCandidate[] {
  return candidates.map((c, i) => (i === index ? { ...c, selected: !c.selected } : c));
}

export const folderLabel = (candidate: ImportCandidate) => candidate.folder_path.join(' / ');

export interface CandidateGroup {
  /** The joined folder path; empty for the top level. */
  label: string;
  /** Indexes into the candidate list, in file order. */
  indexes: number[];
}

/** The top level first, then the folders in locale order, each keeping file order. */
export function groupCandidates(candidates: readonly ImportCandidate[]): CandidateGroup[] {
  const byLabel = new Map<string, number[]>();
  candidates.forEach((c, i) => {
    const label = folderLabel(c);
    const list = byLabel.get(label);
    if (list) list.push(i);
    else byLabel.set(label, [i]);
  });
  const labels = [...byLabel.keys()].filter((l) => l !== '').sort((a, b) => a.localeCompare(b));
  if (byLabel.has('')) labels.unshift('');
  return labels.map((label) => ({ label, indexes: byLabel.get(label)! }));
}

export type PreviewRow = { kind: 'group'; label: string } | { kind: 'candidate'; index: number };

/** The table's rows in order: a heading row before every group with a folder. */
export function previewRows(groups: readonly CandidateGroup[]): PreviewRow[] {
  const rows: PreviewRow[] = [];
  for (const group of groups) {
    if (group.label !== '') rows.push({ kind: 'group', label: group.label });
    for (const index of group.indexes) rows.push({ kind: 'candidate', index });
  }
  return rows;
}

export function duplicateNotice(count: number): { bold: string; rest: string } {
  return {
    bold: plural(count, 'session'),
    rest: ` already exist in Tarnowick and ${count > 1 ? 'are' : 'is'} deselected. You can still import them individually by checking their boxes.`,
  };
}

export const MIN_COLUMN_WIDTH = 50;

export interface ColumnWidths {
  name: number;
  host: number;
  port: number;
  user: number;
  auth: number;
  folder: number;
}

export const INITIAL_COLUMN_WIDTHS: ColumnWidths = { name: 220, host: 150, port: 60, user: 90, auth: 80, folder: 100 };

export function resizedWidth(startWidth: number, startX: number, x: number): number {
  return Math.max(MIN_COLUMN_WIDTH, startWidth + x - startX);
}

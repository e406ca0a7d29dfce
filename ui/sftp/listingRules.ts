// What the listing shows: order, search, sizes, dates, counts, and selection by mouse and keys.
import type { RemoteFileEntry } from '../app/backendTypes';

const collator = new Intl.Collator();

/** Folders first, then by name in the locale's order. */
export function sortEntries(entries: readonly RemoteFileEntry[]): RemoteFileEntry[] {
  return [...entries].sort((a, b) => (a.is_dir === b.is_dir ? collator.compare(a.name, b.name) : a.is_dir ? -1 : 1));
}

/** While the search text is not blank, only the names that contain it, in any letter case. */
export function filterEntries(sorted: readonly RemoteFileEntry[], search: string): readonly RemoteFileEntry[] {
  if (search.trim() === '') return sorted;
  const needle = search.toLowerCase();
  return sorted.filter((e) => e.name.toLowerCase().includes(needle));
}

export const shownEntries = (entries: readonly RemoteFileEntry[], search: string) => filterEntries(sortEntries(entries), search);

export function formatSize(bytes: number): string {
  if (bytes < 1024) return `${bytes} B`;
  if (bytes < 1048576) return `${(bytes / 1024).toFixed(1)} KB`;
  if (bytes < 1073741824) return `${(bytes / 1048576).toFixed(1)} MB`;
  return `${(bytes / 1073741824).toFixed(1)} GB`;
}

// Servers send seconds; a value this large can only be milliseconds.
const MILLISECONDS_FROM = 1_000_000_000_000;

export function formatModified(modified: string | null): string {
  if (modified === null || modified === '') return '--';
  const value = Number(modified);
  if (!Number.isFinite(value)) return modified;
  const date = new Date(value < MILLISECONDS_FROM ? value * 1000 : value);
  if (Number.isNaN(date.getTime())) return modified;
  return date.toLocaleString(undefined, { month: 'short', day: 'numeric', hour: '2-digit', minute: '2-digit' });
}

/** The line under a name in the list view. */
export function entryDetail(entry: RemoteFileEntry): string {
  let line = entry.is_dir ? 'Folder' : formatSize(entry.size);
  if (entry.permissions) line += ` ${entry.permissions}`;
  if (entry.modified) line += ` · ${formatModified(entry.modified)}`;
  return line;
}

/** Counts over the whole folder, not only the shown entries. */
export function folderSummary(entries: readonly RemoteFileEntry[], loading: boolean): string {
  const folders = entries.filter((e) => e.is_dir).length;
  const files = entries.length - folders;
  const parts: string[] = [];
  if (folders > 0) parts.push(`${folders} ${folders === 1 ? 'folder' : 'folders'}`);
  if (files > 0) parts.push(`${files} ${files === 1 ? 'file' : 'files'}`);
  if (parts.length === 0) return loading ? '' : 'Empty';
  return parts.join(', ');
}

export const plural = (count: number, one: string, many: string) => `${count} ${count === 1 ? one : many}`;

/** Selected paths in the order they were added; the last one is the last-selected entry. */
export interface Selection {
  paths: readonly string[];
  anchor: string | null;
}

export const EMPTY_SELECTION: Selection = { paths: [], anchor: null };

export interface ClickModifiers {
  toggle: boolean;
  range: boolean;
}

export function clickSelection(selection: Selection, shown: readonly RemoteFileEntry[], path: string, mods: ClickModifiers): Selection {
  if (mods.range && selection.anchor !== null) {
    const from = shown.findIndex((e) => e.path === selection.anchor);
    const to = shown.findIndex((e) => e.path === path);
    if (from >= 0 && to >= 0) {
      const [lo, hi] = from <= to ? [from, to] : [to, from];
      const range = shown.slice(lo, hi + 1).map((e) => e.path);
      // the clicked entry becomes the last-selected one
      return { paths: [...range.filter((p) => p !== path), path], anchor: selection.anchor };
    }
  }
  if (mods.toggle) {
    const paths = selection.paths.includes(path) ? selection.paths.filter((p) => p !== path) : [...selection.paths, path];
    return { paths, anchor: path };
  }
  return { paths: [path], anchor: path };
}

export function lastSelected(selection: Selection): string | null {
  return selection.paths.length === 0 ? null : selection.paths[selection.paths.length - 1];
}

/** Arrow keys: the index to select alone, or null when there is nothing to move to. */
export function arrowTarget(shown: readonly RemoteFileEntry[], selection: Selection, step: 1 | -1): number | null {
  if (shown.length === 0) return null;
  const last = lastSelected(selection);
  const at = last === null ? -1 : shown.findIndex((e) => e.path === last);
  if (at < 0) return step === 1 ? 0 : shown.length - 1;
  return Math.min(shown.length - 1, Math.max(0, at + step));
}

/** Type-ahead: the next entry starting with the character after the last-selected one. */
export function typeAheadTarget(shown: readonly RemoteFileEntry[], selection: Selection, key: string): number | null {
  const char = key.toLowerCase();
  const hits = shown.map((e, i) => ({ e, i })).filter(({ e }) => e.name.toLowerCase().startsWith(char));
  if (hits.length === 0) return null;
  const last = lastSelected(selection);
  const at = hits.findIndex(({ e }) => e.path === last);
  return at >= 0 && at < hits.length - 1 ? hits[at + 1].i : hits[0].i;
}

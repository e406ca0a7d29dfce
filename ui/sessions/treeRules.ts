// Pure rules of the session tree: ordering, search, selection label, drag and drop, menus.
import type { Folder, Session } from '../app/records';

export const DEFAULT_FOLDER_COLOR = '#8b949e';

/** Stable sort by sort_order ascending; ties keep data order. */
export function bySortOrder<T extends { sort_order: number }>(items: readonly T[]): T[] {
  return items
    .map((item, index) => ({ item, index }))
    .sort((a, b) => a.item.sort_order - b.item.sort_order || a.index - b.index)
    .map(({ item }) => item);
}

export function isSearching(query: string): boolean {
  return query.trim() !== '';
}

/** Name, host or username contains the query as typed, both sides in lower case. */
export function sessionMatches(session: Session, query: string): boolean {
  const q = query.toLowerCase();
  return (
    session.name.toLowerCase().includes(q) ||
    session.host.toLowerCase().includes(q) ||
    session.username.toLowerCase().includes(q)
  );
}

export interface TreeLevel {
  folders: Folder[];
  sessions: Session[];
}

/** The rows of one level: folders are never filtered, sessions only while searching. */
export function buildLevel(
  folders: readonly Folder[],
  sessions: readonly Session[],
  parentId: string | null,
  query: string,
): TreeLevel {
  const levelFolders = bySortOrder(folders.filter((f) => f.parent_id === parentId));
  let levelSessions = bySortOrder(sessions.filter((s) => s.folder_id === parentId));
  if (isSearching(query)) levelSessions = levelSessions.filter((s) => sessionMatches(s, query));
  return { folders: levelFolders, sessions: levelSessions };
}

export function isFolderOpen(folderId: string, expanded: ReadonlySet<string>, query: string): boolean {
  return isSearching(query) || expanded.has(folderId);
}

export function selectionLabel(folderCount: number, sessionCount: number): string {
  const parts: string[] = [];
  if (folderCount > 0) parts.push(`${folderCount} folder${folderCount === 1 ? '' : 's'}`);
  if (sessionCount > 0) parts.push(`${sessionCount} session${sessionCount === 1 ? '' : 's'}`);
  return parts.join(' + ');
}

/** Adds the id at the end or removes it, keeping the order of selection. */
export function toggleInOrder(ids: readonly string[], id: string): string[] {
  return ids.includes(id) ? ids.filter((x) => x !== id) : [...ids, id];
}

export type DragType = 'session' | 'folder';
export interface DragItem {
  type: DragType;
  id: string;
}
export type DropTargetType = 'session' | 'folder' | 'folder-into';
export interface DropTarget {
  type: DropTargetType;
  id: string;
}

export function dropTargetFor(drag: DragItem | null, rowType: DragType, rowId: string): DropTarget {
  if (rowType === 'folder') return { type: drag?.type === 'session' ? 'folder-into' : 'folder', id: rowId };
  return { type: 'session', id: rowId };
}

/**
 * Moves the dragged id to the target's index as it was before the removal, so it lands before
 * the target when moved up and after it when moved down. Null when either is not in the list.
 */
export function reorderIds(ids: readonly string[], draggedId: string, targetId: string): string[] | null {
  const from = ids.indexOf(draggedId);
  const to = ids.indexOf(targetId);
  if (from < 0 || to < 0) return null;
  const next = ids.filter((id) => id !== draggedId);
  next.splice(to, 0, draggedId);
  return next;
}

export type DropAction =
  | { kind: 'move-into'; sessionId: string; folderId: string }
  | { kind: 'reorder-sessions'; ids: string[] }
  | { kind: 'reorder-folders'; ids: string[] }
  | { kind: 'none' };

/** What a drop on a row does; the level lists are those of the row's own level. */
export function planDrop(
  drag: DragItem | null,
  target: DropTarget | null,
  row: { type: DragType; id: string },
  levelSessionIds: readonly string[],
  levelFolderIds: readonly string[],
): DropAction {
  if (!drag) return { kind: 'none' };
  if (drag.type === 'session') {
    if (row.type === 'folder' && target?.type === 'folder-into') {
      return { kind: 'move-into', sessionId: drag.id, folderId: target.id };
    }
    if (row.type === 'session') {
      const ids = reorderIds(levelSessionIds, drag.id, row.id);
      return ids ? { kind: 'reorder-sessions', ids } : { kind: 'none' };
    }
    return { kind: 'none' };
  }
  if (row.type === 'folder') {
    const ids = reorderIds(levelFolderIds, drag.id, row.id);
    return ids ? { kind: 'reorder-folders', ids } : { kind: 'none' };
  }
  return { kind: 'none' };
}

export type MenuTarget =
  | { kind: 'empty' }
  | { kind: 'export' }
  | { kind: 'folder'; folder: Folder }
  | { kind: 'session'; session: Session };

export type MenuAction =
  | 'new-folder'
  | 'new-session'
  | 'add-session'
  | 'add-subfolder'
  | 'toggle-select'
  | 'rename-folder'
  | 'delete-folder'
  | 'connect'
  | 'edit-session'
  | 'move-session'
  | 'delete-session'
  | 'select-all'
  | 'deselect-all'
  | 'move-selected'
  | 'delete-selected'
  | 'import'
  | 'export-csv'
  | 'export-native'
  | 'export-folder-csv'
  | 'export-folder-native';

export type MenuEntry = { label: string; action: MenuAction; danger?: boolean } | 'separator';

export interface MenuSelection {
  sessions: readonly string[];
  folders: readonly string[];
}

/** The two exports of everything, or of the selection while there is one. */
function exportEntries(selection: MenuSelection): MenuEntry[] {
  const multi = selection.sessions.length > 0 || selection.folders.length > 0;
  const what = multi ? ` ${selectionLabel(selection.folders.length, selection.sessions.length)}` : '';
  return [
    { label: `Export${what} as CSV`, action: 'export-csv' },
    { label: `Export${what} with Passwords (.tarnowick)`, action: 'export-native' },
  ];
}

export function menuEntries(target: MenuTarget, selection: MenuSelection): MenuEntry[] {
  const multi = selection.sessions.length > 0 || selection.folders.length > 0;
  switch (target.kind) {
    case 'empty':
      return [
        { label: 'New Folder', action: 'new-folder' },
        { label: 'New Session', action: 'new-session' },
        'separator',
        { label: 'Import Sessions', action: 'import' },
        ...exportEntries(selection),
      ];
    case 'export':
      return exportEntries(selection);
    case 'folder':
      return [
        { label: 'Add Session', action: 'add-session' },
        { label: 'Add Subfolder', action: 'add-subfolder' },
        {
          label: selection.folders.includes(target.folder.id) ? 'Deselect' : 'Select',
          action: 'toggle-select',
        },
        'separator',
        { label: 'Export Folder as CSV', action: 'export-folder-csv' },
        { label: 'Export Folder with Passwords (.tarnowick)', action: 'export-folder-native' },
        'separator',
        { label: 'Rename', action: 'rename-folder' },
        { label: 'Delete', action: 'delete-folder', danger: true },
      ];
    case 'session': {
      if (multi && selection.sessions.includes(target.session.id)) {
        const noFolder = selection.folders.length === 0;
        const n = selection.sessions.length;
        const entries: MenuEntry[] = [
          { label: 'Select All', action: 'select-all' },
          { label: 'Deselect All', action: 'deselect-all' },
          'separator',
        ];
        if (noFolder) entries.push({ label: `Move to Folder (${n})`, action: 'move-selected' });
        entries.push(...exportEntries(selection));
        if (noFolder) entries.push('separator', { label: `Delete (${n})`, action: 'delete-selected', danger: true });
        return entries;
      }
      return [
        { label: 'Connect', action: 'connect' },
        'separator',
        { label: 'Edit', action: 'edit-session' },
        { label: 'Move to Folder', action: 'move-session' },
        { label: 'Select', action: 'toggle-select' },
        'separator',
        { label: 'Delete', action: 'delete-session', danger: true },
      ];
    }
  }
}

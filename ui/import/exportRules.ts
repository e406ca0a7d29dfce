// Pure rules of the exports: the CSV text, which sessions an export takes, and the
// requests of the native export.
import type { Folder, Session } from '../app/records';

export const CSV_HEADER = 'name,host,port,username,auth_type,key_path,folder';

/** Quoted when it holds a comma, a double quote or a line feed; a carriage return alone is not. */
export function csvField(text: string): string {
  return /[",\n]/.test(text) ? `"${text.replaceAll('"', '""')}"` : text;
}

/** The header and one line per session, joined by line feeds, no line break at the end. */
export function buildSessionsCsv(sessions: readonly Session[], folders: readonly Folder[]): string {
  const folderNames = new Map<string, string>();
  for (const f of folders) if (!folderNames.has(f.id)) folderNames.set(f.id, f.name);
  const lines = sessions.map((s) => {
    const keyPath = s.auth_method.type === 'PrivateKey' ? s.auth_method.path : '';
    const folder = s.folder_id === null ? '' : (folderNames.get(s.folder_id) ?? '');
    return [
      csvField(s.name),
      csvField(s.host),
      String(s.port),
      csvField(s.username),
      s.auth_method.type === 'PrivateKey' ? 'key' : 'password',
      csvField(keyPath),
      csvField(folder),
    ].join(',');
  });
  return [CSV_HEADER, ...lines].join('\n');
}

/** The given folders and every folder below them; a cycle of parents ends. */
export function folderSubtree(rootIds: Iterable<string>, folders: readonly Folder[]): Set<string> {
  const ids = new Set(rootIds);
  for (let added = true; added; ) {
    added = false;
    for (const f of folders) {
      if (f.parent_id !== null && ids.has(f.parent_id) && !ids.has(f.id)) {
        ids.add(f.id);
        added = true;
      }
    }
  }
  return ids;
}

/** The sessions inside a folder and all its sub-folders, in data order. */
export function collectFolderSessions(
  folderId: string,
  sessions: readonly Session[],
  folders: readonly Folder[],
): Session[] {
  const ids = folderSubtree([folderId], folders);
  return sessions.filter((s) => s.folder_id !== null && ids.has(s.folder_id));
}

export interface Selection {
  sessions: readonly string[];
  folders: readonly string[];
}

export const hasSelection = (selection: Selection) => selection.sessions.length > 0 || selection.folders.length > 0;

/** The selected sessions and every session in or below a selected folder, in data order. */
export function selectedSessions(selection: Selection, sessions: readonly Session[], folders: readonly Folder[]): Session[] {
  const chosen = new Set(selection.sessions);
  const inFolders = folderSubtree(selection.folders, folders);
  return sessions.filter((s) => chosen.has(s.id) || (s.folder_id !== null && inFolders.has(s.folder_id)));
}

const UNSAFE_FILE_NAME_CHARS = /[\\/:*?"<>|\u0000-\u001f]/g;

/** A folder's name made fit for a file name, with the export's extension. */
export function nativeExportFileName(folderName: string): string {
  const cleaned = folderName.replace(UNSAFE_FILE_NAME_CHARS, '_').trim();
  return `${cleaned === '' ? 'sessions' : cleaned}.tarnowick`;
}

export interface NativeExportRequest {
  sessionIds?: string[];
  folderIds?: string[];
  fileName: string;
  clearSelection: boolean;
}

/** One folder, else the selection (both lists, even empty), else the whole store. */
export function planNativeExport(folder: Folder | undefined, selection: Selection): NativeExportRequest {
  if (folder) return { folderIds: [folder.id], fileName: nativeExportFileName(folder.name), clearSelection: false };
  if (hasSelection(selection)) {
    return {
      sessionIds: [...selection.sessions],
      folderIds: [...selection.folders],
      fileName: 'sessions.tarnowick',
      clearSelection: true,
    };
  }
  return { fileName: 'sessions.tarnowick', clearSelection: false };
}

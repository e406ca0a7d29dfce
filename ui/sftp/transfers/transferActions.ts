// Entry points of uploads and downloads that the browser calls; the transfer strip shows
// their progress rows.
import { sftpDownload, sftpUpload } from '../../app/backendApi';
import type { RemoteFileEntry } from '../../app/backendTypes';
import { open, save } from '../../app/shell';
import { errorText } from '../editor/errorText';
import { localFileName, uploadTarget } from './transferRows';

/** What an action needs of the browser at the moment it is started. */
export interface TransferContext {
  tabId: string;
  /** The folder shown when the action started; uploads go into it. */
  currentPath: string;
  /** True while the browser's generation noted at the start is still valid. */
  isValid: () => boolean;
  /** True while an upload of this browser runs (uploads go one at a time). */
  isUploadRunning: () => boolean;
  /** Shows the browser's error toast. */
  showError: (message: string) => void;
  /** Reloads the current folder without adding to the back history. */
  refresh: () => void;
}

// A cancel is the user's own doing: it ends the action without a toast.
const isCancelled = (failure: unknown) => errorText(failure).includes('cancelled');

/** Toolbar "Upload" and the menu item "Upload File": one file picked in the open dialog. */
export async function uploadFromDialog(context: TransferContext): Promise<void> {
  if (!context.isValid() || context.isUploadRunning()) return;
  try {
    const chosen = await open();
    if (!context.isValid() || chosen === null) return;
    await sftpUpload(context.tabId, chosen, uploadTarget(context.currentPath, localFileName(chosen)));
    if (context.isValid()) context.refresh();
  } catch (failure) {
    if (!context.isValid() || isCancelled(failure)) return;
    console.error('sftp_upload error:', failure);
    context.showError('Upload failed');
  }
}

/**
 * Uploads local files one after another into the current folder; a cancel ends the run
 * quietly, another failure ends it with the toast. Returns after the listing was reloaded.
 */
export async function uploadLocalPaths(context: TransferContext, paths: readonly (string | undefined)[]): Promise<void> {
  for (const localPath of paths) {
    if (!localPath) continue;
    try {
      await sftpUpload(context.tabId, localPath, uploadTarget(context.currentPath, localFileName(localPath)));
    } catch (failure) {
      if (!context.isValid()) return;
      if (isCancelled(failure)) break;
      console.error('Drag upload error:', failure);
      context.showError('Upload failed');
      return;
    }
    if (!context.isValid()) return;
  }
  context.refresh();
}

/** Files dropped onto the listing (the HTML drop; each may carry its local `path`). */
export async function uploadDroppedFiles(context: TransferContext, files: readonly File[]): Promise<void> {
  if (!context.isValid() || context.isUploadRunning() || files.length === 0) return;
  await uploadLocalPaths(
    context,
    files.map((file) => (file as File & { path?: string }).path),
  );
}

/** Row action and menu item "Download", and opening a file the editor does not take. */
export async function downloadEntry(context: TransferContext, entry: RemoteFileEntry): Promise<void> {
  if (!context.isValid()) return;
  try {
    const chosen = await save({ defaultPath: entry.is_dir ? `${entry.name}.zip` : entry.name });
    if (!context.isValid() || chosen === null) return;
    await sftpDownload(context.tabId, entry.path, chosen);
  } catch (failure) {
    if (!context.isValid() || isCancelled(failure)) return;
    console.error('sftp_download error:', failure);
    context.showError('Download failed');
  }
}

// Entry points of uploads and downloads that the browser calls; the transfer strip shows
// their progress rows.
import type { RemoteFileEntry } from '../../app/backendTypes';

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

/** Toolbar "Upload" and the menu item "Upload File": one file picked in the open dialog. */
export async function uploadFromDialog(_context: TransferContext): Promise<void> {}

/** Files dropped onto the listing (the HTML drop; each may carry its local `path`). */
export async function uploadDroppedFiles(_context: TransferContext, _files: readonly File[]): Promise<void> {}

/** Row action and menu item "Download", and opening a file the editor does not take. */
export async function downloadEntry(_context: TransferContext, _entry: RemoteFileEntry): Promise<void> {}

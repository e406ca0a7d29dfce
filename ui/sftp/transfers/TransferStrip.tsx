// Mount point of the transfer strip: the progress rows of this tab's uploads and downloads,
// placed at the end of the browser's toolbar while the browser is opened.
import type { SftpState } from '../sftpState';

export interface TransferStripProps {
  tabId: string;
  /** The token of the open SFTP session, null while none is open; progress events carry it. */
  sessionToken: string | null;
  sftpState: SftpState;
  /** Raised by every reset of the browser: running rows become interrupted. */
  resetCount: number;
  currentPath: string;
  /** Reloads the current folder without adding to the back history. */
  onRefresh: () => void;
  /** Shows the browser's error toast (the skipped-entries notice). */
  onError: (message: string) => void;
  /** Tells the browser whether an upload is running, which disables "Upload". */
  onUploadRunningChange: (running: boolean) => void;
}

export function TransferStrip(_props: TransferStripProps): null {
  return null;
}

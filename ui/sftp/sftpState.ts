// The browser's SFTP states, written to the panel root as `data-sftp-state`, and what each shows.

export type SftpState = 'closed' | 'opening' | 'ready' | 'error' | 'disconnected';

export const VIEW_MODE_KEY = 'tarnowick-sftp-view';
export type ViewMode = 'list' | 'grid';

export const parseViewMode = (stored: string | null): ViewMode => (stored === 'grid' ? 'grid' : 'list');

/** The banner above the listing, and whether it offers "Retry SFTP". */
export function stateBanner(state: SftpState, openError: string): { text: string; retry: boolean } | null {
  switch (state) {
    case 'opening':
      return { text: 'Opening SFTP…', retry: false };
    case 'error':
      return { text: `SFTP connection failed: ${openError}`, retry: true };
    case 'disconnected':
      return { text: 'SFTP disconnected. Your files and edits are preserved.', retry: true };
    default:
      return null;
  }
}

/** A rejection as text: the back end's string, or the message of the guard's error. */
export function errorText(error: unknown): string {
  if (typeof error === 'string') return error;
  return error instanceof Error ? error.message : String(error);
}

// Only the first load after an open falls back to "/" on these.
const NOT_FOUND = /SFTP_NOT_FOUND|no such file|not found|nosuchfile/i;

export const isNotFound = (message: string) => NOT_FOUND.test(message);

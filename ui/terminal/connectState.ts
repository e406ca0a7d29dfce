import type { TabStatus } from '../app/records';

/** The server refused the credentials: worth saying when the password prompt asks again. */
export function isAuthRejection(text: string): boolean {
  return text.includes('authentication rejected');
}

/** Connect failures that ask for a password instead of failing the tab. */
export function isPasswordError(text: string): boolean {
  return text.includes('No password stored') || isAuthRejection(text);
}

/** The reconnect bar and the key R exist only once this set-up has connected, and while it is down. */
export function canReconnect(connectedOnce: boolean, status: TabStatus | undefined): boolean {
  return connectedOnce && (status === 'disconnected' || status === 'error');
}

function isTextEntry(element: Element | null): boolean {
  if (!element) return false;
  if (element instanceof HTMLInputElement) return true;
  if (element instanceof HTMLTextAreaElement) return !element.classList.contains('xterm-helper-textarea');
  if (element instanceof HTMLElement && element.isContentEditable) return true;
  return element.closest('[contenteditable]:not([contenteditable="false"])') !== null;
}

/** A plain R pressed outside any text field; the widget's own hidden input does not count. */
export function isReconnectKey(event: KeyboardEvent, focused: Element | null): boolean {
  if (event.key !== 'r' && event.key !== 'R') return false;
  if (event.metaKey || event.ctrlKey || event.altKey || event.shiftKey) return false;
  return !isTextEntry(focused);
}

/**
 * Whether the terminal may take the focus by itself (it opened, connected or was shown):
 * never from an open modal dialog, such as the host-key or password prompt, nor from a
 * text field the user is typing into, where the rest of the typing would reach the shell.
 */
export function mayTakeFocus(focused: Element | null, doc: Document): boolean {
  if (doc.querySelector('[aria-modal="true"]') !== null) return false;
  if (focused?.closest('[role="dialog"], [role="alertdialog"], dialog')) return false;
  return !isTextEntry(focused);
}

export type CopyKeyAction = 'copy' | 'swallow' | 'pass';

/**
 * What a key-down means for copying. Mod+C (⌘ on a Mac, else Ctrl) copies a selection and
 * without one stays the remote program's Ctrl+C; Ctrl+Shift+C, the desktop terminals' copy,
 * never reaches the remote side.
 */
export function copyKeyAction(event: KeyboardEvent, hasSelection: boolean, mac: boolean): CopyKeyAction {
  if (event.type !== 'keydown' || event.altKey || event.key.toLowerCase() !== 'c') return 'pass';
  const mod = mac ? event.metaKey && !event.ctrlKey : event.ctrlKey && !event.metaKey;
  if (mod && !event.shiftKey) return hasSelection ? 'copy' : 'pass';
  if (event.ctrlKey && event.shiftKey && !event.metaKey) return hasSelection ? 'copy' : 'swallow';
  return 'pass';
}

export interface TermSize {
  cols: number;
  rows: number;
}

/** The size given to a connect: a widget that was never fitted (a hidden tab) gives 80 × 24. */
export function connectSize(cols: number, rows: number): TermSize {
  return { cols: cols >= 2 ? cols : 80, rows: rows >= 1 ? rows : 24 };
}

/** The size to send after a change, or null when it is unusable or already sent. */
export function sizeToSend(cols: number, rows: number, last: TermSize): TermSize | null {
  if (cols < 2 || rows < 1) return null;
  if (cols === last.cols && rows === last.rows) return null;
  return { cols, rows };
}

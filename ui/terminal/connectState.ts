import type { TabStatus } from '../app/records';

/** Connect failures that ask for a password instead of failing the tab. */
export function isPasswordError(text: string): boolean {
  return text.includes('No password stored') || text.includes('authentication rejected');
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

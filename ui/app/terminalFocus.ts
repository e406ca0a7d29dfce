// The open terminal widgets by tab id, so that a panel acting on a tab's terminal can hand
// the keyboard back to it.
const widgets = new Map<string, { focus(): void }>();

/** Registers the tab's widget until the returned function is called. */
export function registerTerminal(tabId: string, widget: { focus(): void }): () => void {
  widgets.set(tabId, widget);
  return () => {
    if (widgets.get(tabId) === widget) widgets.delete(tabId);
  };
}

/** Puts the keyboard focus into the tab's terminal; nothing when it has no widget yet. */
export function focusTerminal(tabId: string): void {
  widgets.get(tabId)?.focus();
}

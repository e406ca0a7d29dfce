// Custom events between components, on the window, payload in the detail. Dispatch is
// synchronous, so a handler may fill fields of the detail that the sender reads afterwards.

export interface AppEventDetails {
  'tarnowick:open-import': undefined;
  'tarnowick:toggle-sidebar': undefined;
  'tarnowick:toggle-right-panel': undefined;
  'tarnowick:terminal-cwd': { tabId: string; path: string };
  'tarnowick:sftp-navigate': { tabId: string; path: string };
  'tarnowick:sftp-disconnected': { tabId: string };
  'tarnowick:get-terminal-context': { tabId: string; result?: string };
  'tarnowick:paste-to-terminal': {
    tabId: string;
    text: string;
    probe: boolean;
    bracketed: boolean | null;
    handled: boolean;
  };
  'tarnowick:explain-with-ai': { tabId: string; selectedText: string };
}

export type AppEventName = keyof AppEventDetails;

export function dispatchAppEvent<N extends AppEventName>(
  name: N,
  ...detail: AppEventDetails[N] extends undefined ? [] : [AppEventDetails[N]]
): AppEventDetails[N] {
  const payload = detail[0] as AppEventDetails[N];
  window.dispatchEvent(new CustomEvent(name, { detail: payload }));
  return payload;
}

/** Listens for one event; returns the function that stops listening. */
export function onAppEvent<N extends AppEventName>(
  name: N,
  handler: (detail: AppEventDetails[N]) => void,
): () => void {
  const listener = (event: Event) => handler((event as CustomEvent<AppEventDetails[N]>).detail);
  window.addEventListener(name, listener);
  return () => window.removeEventListener(name, listener);
}

/** Listens for one event of one tab only. */
export function onTabEvent<N extends AppEventName>(
  name: N,
  tabId: string,
  handler: (detail: AppEventDetails[N]) => void,
): () => void {
  return onAppEvent(name, (detail) => {
    const tagged = detail as { tabId?: unknown } | undefined;
    if (tagged && tagged.tabId === tabId) handler(detail);
  });
}

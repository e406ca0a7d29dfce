import { create } from 'zustand';
import { v4 as uuidv4 } from 'uuid';
import { aiClear } from '../backendApi';
import type { Session, TabInfo, TabStatus } from '../records';
import { settingsStore } from './settingsStore';
import { readStorage, removeStorage, writeStorage } from './storage';

export const OPEN_TABS_KEY = 'tarnowick-open-tabs';

type TabSession = Pick<Session, 'id' | 'name' | 'host' | 'username'>;

interface TabState {
  tabs: TabInfo[];
  activeTabId: string | null;
  openTab: (session: TabSession) => string;
  closeTab: (tabId: string) => void;
  setActiveTab: (tabId: string) => void;
  updateTabStatus: (tabId: string, status: TabStatus, message?: string) => void;
  clearTabError: (tabId: string) => void;
  restoreTabs: (sessions: TabSession[]) => void;
}

function newTab(session: TabSession): TabInfo {
  return {
    id: uuidv4(),
    session_id: session.id,
    session_name: session.name,
    status: 'connecting',
    host: session.host,
    username: session.username,
  };
}

export const tabStore = create<TabState>()((set, get) => ({
  tabs: [],
  activeTabId: null,

  openTab: (session) => {
    const tab = newTab(session);
    set((state) => ({ tabs: [...state.tabs, tab], activeTabId: tab.id }));
    return tab.id;
  },

  closeTab: (tabId) => {
    const { tabs, activeTabId } = get();
    const index = tabs.findIndex((tab) => tab.id === tabId);
    if (index < 0) return;
    // the back end keeps a tab's AI conversation until it is told to forget it
    aiClear(tabId).catch((error: unknown) => console.error('ai_clear failed:', error));
    const remaining = tabs.filter((tab) => tab.id !== tabId);
    let nextActive = activeTabId;
    if (activeTabId === tabId) {
      nextActive = remaining.length === 0 ? null : remaining[Math.min(index, remaining.length - 1)].id;
    }
    set({ tabs: remaining, activeTabId: nextActive });
  },

  setActiveTab: (tabId) => set({ activeTabId: tabId }),

  updateTabStatus: (tabId, status, message) =>
    set((state) => ({
      tabs: state.tabs.map((tab) => {
        if (tab.id !== tabId) return tab;
        if (status === 'error') {
          const errorMessage = message ?? tab.error_message;
          const next: TabInfo = { ...tab, status };
          if (errorMessage === undefined) delete next.error_message;
          else next.error_message = errorMessage;
          return next;
        }
        const { error_message: _dropped, ...rest } = tab;
        return { ...rest, status };
      }),
    })),

  clearTabError: (tabId) =>
    set((state) => ({
      tabs: state.tabs.map((tab) => {
        if (tab.id !== tabId) return tab;
        const { error_message: _dropped, ...rest } = tab;
        return rest;
      }),
    })),

  restoreTabs: (sessions) => {
    if (get().tabs.length > 0) return;
    const raw = readStorage(OPEN_TABS_KEY);
    if (raw === null) return;
    let ids: unknown;
    try {
      ids = JSON.parse(raw);
    } catch {
      return;
    }
    if (!Array.isArray(ids)) return;
    const byId = new Map(sessions.map((session) => [session.id, session]));
    const restored: TabInfo[] = [];
    for (const id of ids) {
      const session = typeof id === 'string' ? byId.get(id) : undefined;
      if (session) restored.push(newTab(session));
    }
    if (restored.length === 0) return;
    set({ tabs: restored, activeTabId: restored[restored.length - 1].id });
  },
}));

export const useTabStore = tabStore;

// Written only on changes, never at start: the stored list must survive until it is restored.
tabStore.subscribe((state) => {
  if (settingsStore.getState().settings.restore_tabs) {
    writeStorage(OPEN_TABS_KEY, JSON.stringify(state.tabs.map((tab) => tab.session_id)));
  } else {
    removeStorage(OPEN_TABS_KEY);
  }
});

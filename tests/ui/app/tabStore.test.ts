import { beforeEach, describe, expect, it, vi } from 'vitest';

const invoke = vi.fn();
vi.mock('../../../ui/app/shell', () => ({ invoke: (...args: unknown[]) => invoke(...args), listen: vi.fn() }));

const KEY = 'tarnowick-open-tabs';
const session = (id: string) => ({ id, name: `name-${id}`, host: `${id}.example`, username: `user-${id}` });
const A = session('a');
const B = session('b');
const C = session('c');

async function freshStores() {
  vi.resetModules();
  const tabs = await import('../../../ui/app/stores/tabStore');
  const settings = await import('../../../ui/app/stores/settingsStore');
  return { tabStore: tabs.tabStore, settingsStore: settings.settingsStore };
}

beforeEach(() => {
  localStorage.clear();
  invoke.mockReset();
  invoke.mockResolvedValue(null);
});

describe('tabStore openTab', () => {
  it('appends a connecting tab with a fresh UUID and makes it active', async () => {
    const { tabStore } = await freshStores();
    const first = tabStore.getState().openTab(A);
    const second = tabStore.getState().openTab(A);
    const { tabs, activeTabId } = tabStore.getState();
    expect(first).toMatch(/^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
    expect(second).not.toBe(first);
    expect(activeTabId).toBe(second);
    expect(tabs).toEqual([
      { id: first, session_id: 'a', session_name: 'name-a', status: 'connecting', host: 'a.example', username: 'user-a' },
      { id: second, session_id: 'a', session_name: 'name-a', status: 'connecting', host: 'a.example', username: 'user-a' },
    ]);
  });
});

describe('tabStore closeTab', () => {
  it.each([
    ['the active first tab', 0, 0, 1],
    ['the active middle tab', 1, 1, 2],
    ['the active last tab', 2, 2, 1],
    ['an inactive tab', 0, 2, 2],
  ])('closing %s', async (_what, closeIndex, activeIndex, expectedIndex) => {
    const { tabStore } = await freshStores();
    const ids = [A, B, C].map((s) => tabStore.getState().openTab(s));
    tabStore.getState().setActiveTab(ids[activeIndex]);
    tabStore.getState().closeTab(ids[closeIndex]);
    expect(tabStore.getState().tabs.map((t) => t.id)).toEqual(ids.filter((_, i) => i !== closeIndex));
    expect(tabStore.getState().activeTabId).toBe(ids[expectedIndex]);
  });

  it('tells the back end to forget the closed tab\'s AI conversation, and closes when that fails', async () => {
    const { tabStore } = await freshStores();
    const [a, b] = [A, B].map((s) => tabStore.getState().openTab(s));
    invoke.mockRejectedValueOnce('Command ai_clear not found');
    vi.spyOn(console, 'error').mockImplementation(() => {});
    tabStore.getState().closeTab(a);
    tabStore.getState().closeTab(b);
    expect(invoke.mock.calls.filter(([cmd]) => cmd === 'ai_clear')).toEqual([
      ['ai_clear', { tabId: a }],
      ['ai_clear', { tabId: b }],
    ]);
    expect(tabStore.getState().tabs).toEqual([]);
  });

  it('closing the only tab leaves none active', async () => {
    const { tabStore } = await freshStores();
    const id = tabStore.getState().openTab(A);
    tabStore.getState().closeTab(id);
    expect(tabStore.getState().tabs).toEqual([]);
    expect(tabStore.getState().activeTabId).toBeNull();
  });
});

describe('tabStore status', () => {
  it('keeps an error message only while the status is error', async () => {
    const { tabStore } = await freshStores();
    const id = tabStore.getState().openTab(A);
    const tab = () => tabStore.getState().tabs[0];

    tabStore.getState().updateTabStatus(id, 'error', 'Connection refused');
    expect(tab()).toMatchObject({ status: 'error', error_message: 'Connection refused' });

    tabStore.getState().updateTabStatus(id, 'error');
    expect(tab().error_message).toBe('Connection refused');

    tabStore.getState().clearTabError(id);
    expect(tab().status).toBe('error');
    expect(tab()).not.toHaveProperty('error_message');

    tabStore.getState().updateTabStatus(id, 'error', 'Timeout');
    tabStore.getState().updateTabStatus(id, 'connected', 'ignored');
    expect(tab().status).toBe('connected');
    expect(tab()).not.toHaveProperty('error_message');
  });
});

describe('tabStore persistence and restore', () => {
  it('stores the session ids in tab order, twice for a session open twice', async () => {
    const { tabStore } = await freshStores();
    tabStore.getState().openTab(A);
    tabStore.getState().openTab(B);
    tabStore.getState().openTab(A);
    expect(JSON.parse(localStorage.getItem(KEY)!)).toEqual(['a', 'b', 'a']);
  });

  it('does not touch the stored list before the first change', async () => {
    localStorage.setItem(KEY, JSON.stringify(['a']));
    await freshStores();
    expect(localStorage.getItem(KEY)).toBe('["a"]');
  });

  it('restores known sessions in order after a restart, skipping deleted ones', async () => {
    const before = await freshStores();
    before.tabStore.getState().openTab(A);
    before.tabStore.getState().openTab(C);
    before.tabStore.getState().openTab(A);

    const after = await freshStores();
    after.tabStore.getState().restoreTabs([A, B]);
    const { tabs, activeTabId } = after.tabStore.getState();
    expect(tabs.map((t) => t.session_id)).toEqual(['a', 'a']);
    expect(tabs.every((t) => t.status === 'connecting')).toBe(true);
    expect(new Set(tabs.map((t) => t.id)).size).toBe(2);
    expect(activeTabId).toBe(tabs[1].id);
  });

  it('does nothing while a tab is open', async () => {
    localStorage.setItem(KEY, JSON.stringify(['b', 'c']));
    const { tabStore } = await freshStores();
    const open = tabStore.getState().openTab(A);
    tabStore.getState().restoreTabs([A, B, C]);
    expect(tabStore.getState().tabs.map((t) => t.id)).toEqual([open]);
  });

  it.each([
    ['unparsable', '["a"'],
    ['an object', '{"0":"a"}'],
    ['a string', '"a"'],
  ])('restores nothing from an %s value', async (_what, stored) => {
    localStorage.setItem(KEY, stored);
    const { tabStore } = await freshStores();
    tabStore.getState().restoreTabs([A]);
    expect(tabStore.getState().tabs).toEqual([]);
    expect(tabStore.getState().activeTabId).toBeNull();
  });

  it('skips entries that are not session ids', async () => {
    localStorage.setItem(KEY, JSON.stringify([null, 7, 'b']));
    const { tabStore } = await freshStores();
    tabStore.getState().restoreTabs([A, B]);
    expect(tabStore.getState().tabs.map((t) => t.session_id)).toEqual(['b']);
  });

  it('with restore_tabs off the key is removed on any change', async () => {
    localStorage.setItem(KEY, JSON.stringify(['a']));
    const { tabStore, settingsStore } = await freshStores();
    settingsStore.getState().updateSettings({ restore_tabs: false });
    const id = tabStore.getState().openTab(A);
    expect(localStorage.getItem(KEY)).toBeNull();
    tabStore.getState().updateTabStatus(id, 'connected');
    expect(localStorage.getItem(KEY)).toBeNull();
  });
});

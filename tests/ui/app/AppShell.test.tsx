import { act, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import type { HostKeyEvent } from '../../../ui/app/backendTypes';

const invoke = vi.fn();
const listeners = new Map<string, (event: { event: string; payload: unknown }) => void>();
const unlisten = vi.fn();
vi.mock('../../../ui/app/shell', () => ({
  invoke: (...args: unknown[]) => invoke(...args),
  listen: (name: string, handler: (event: { event: string; payload: unknown }) => void) => {
    listeners.set(name, handler);
    return Promise.resolve(unlisten);
  },
}));

vi.mock('../../../ui/app/slots', async (importOriginal) => {
  const original = await importOriginal<typeof import('../../../ui/app/slots')>();
  return {
    ...original,
    SessionSidebarSlot: () => null,
    TerminalViewSlot: ({ tabId, sessionId }: { tabId: string; sessionId: string }) => (
      <div data-testid="terminal">{`${sessionId}:${tabId}`}</div>
    ),
    HostKeyDialogSlot: ({ event, waiting, onDone }: { event: HostKeyEvent; waiting: number; onDone: () => void }) => (
      <button type="button" onClick={onDone}>{`host key ${event.attempt_id} +${waiting}`}</button>
    ),
  };
});

import { AppShell } from '../../../ui/app/AppShell';
import { dataStore } from '../../../ui/app/stores/dataStore';
import { settingsStore } from '../../../ui/app/stores/settingsStore';
import { tabStore } from '../../../ui/app/stores/tabStore';

const session = (id: string) => ({
  id,
  name: `name-${id}`,
  host: `${id}.example`,
  port: 22,
  username: `user-${id}`,
  auth_method: { type: 'Password' },
  folder_id: null,
  sort_order: 0,
});

// The unlocked window's module is loaded on demand; the first transform of it here would
// outlast a find's wait.
beforeAll(() => import('../../../ui/app/MainScreen'));

let notices: string[] | string = [];
const initialData = dataStore.getState();

beforeEach(() => {
  listeners.clear();
  unlisten.mockReset();
  notices = [];
  invoke.mockReset();
  invoke.mockImplementation(async (cmd: string) => {
    switch (cmd) {
      case 'get_all_data':
        return { sessions: [session('a'), session('b')], folders: [] };
      case 'take_startup_notices_cmd':
        if (typeof notices === 'string') throw notices;
        return notices;
      case 'check_master_password_exists':
      case 'try_auto_unlock':
        return true;
      default:
        return null;
    }
  });
  dataStore.setState(initialData, true);
  tabStore.setState({ tabs: [], activeTabId: null });
  settingsStore.setState({ showSettings: false });
  settingsStore.getState().updateSettings({ ui_theme: 'deep-terminal', restore_tabs: true });
  localStorage.removeItem('tarnowick-open-tabs');
});

describe('AppShell', () => {
  it('shows the welcome screen and neither tab bar nor status bar without tabs', async () => {
    render(<AppShell />);
    expect(await screen.findByText('Tarnowick')).toHaveAttribute('id', 'product-name');
    expect(screen.getByRole('heading')).toHaveTextContent('Welcome to Tarnowick');
    expect(document.querySelector('.tab-bar')).toBeNull();
    expect(document.querySelector('.status-bar')).toBeNull();
    expect(invoke).toHaveBeenCalledWith('get_all_data');
  });

  it('the welcome button asks the sidebar to open the import', async () => {
    const seen = vi.fn();
    window.addEventListener('tarnowick:open-import', seen);
    render(<AppShell />);
    fireEvent.click(await screen.findByRole('button', { name: 'Import from another app' }));
    expect(seen).toHaveBeenCalledTimes(1);
    window.removeEventListener('tarnowick:open-import', seen);
  });

  it('restores the stored tabs after loading, the last active, others kept mounted but hidden', async () => {
    localStorage.setItem('tarnowick-open-tabs', JSON.stringify(['a', 'gone', 'b']));
    render(<AppShell />);
    await waitFor(() => expect(screen.getAllByTestId('terminal')).toHaveLength(2));
    const [first, second] = tabStore.getState().tabs;
    expect(screen.getByText(`a:${first.id}`)).not.toBeVisible();
    expect(screen.getByText(`b:${second.id}`)).toBeVisible();
    expect(document.querySelectorAll('.right-panel')).toHaveLength(2);
    expect(document.querySelector('.status-bar')).toHaveTextContent('connectingb.exampleuser-b');
    // Each tab's monitor strip polls, the hidden tab's too.
    await waitFor(() => expect(invoke).toHaveBeenCalledWith('monitor_collect', { tabId: first.id }));
    expect(invoke).toHaveBeenCalledWith('monitor_collect', { tabId: second.id });

    act(() => tabStore.getState().setActiveTab(first.id));
    expect(screen.getByText(`a:${first.id}`)).toBeVisible();
    expect(screen.getByText(`b:${second.id}`)).not.toBeVisible();
  });

  it('restores nothing with restore_tabs off', async () => {
    settingsStore.getState().updateSettings({ restore_tabs: false });
    localStorage.setItem('tarnowick-open-tabs', JSON.stringify(['a']));
    render(<AppShell />);
    await screen.findByText('Tarnowick');
    expect(tabStore.getState().tabs).toEqual([]);
  });

  it('shows one banner per notice, each dismissed alone', async () => {
    notices = ['first notice', 'second notice'];
    render(<AppShell />);
    const banners = await screen.findAllByRole('status');
    expect(banners.map((b) => b.textContent)).toEqual(['first notice×', 'second notice×']);
    const dismiss = screen.getAllByRole('button', { name: 'Dismiss notice' });
    expect(dismiss[0]).toHaveAttribute('title', 'Dismiss');
    fireEvent.click(dismiss[0]);
    expect(screen.getAllByRole('status').map((b) => b.textContent)).toEqual(['second notice×']);
  });

  it('logs a failed notice fetch and shows no banner', async () => {
    notices = 'vault is locked';
    const error = vi.spyOn(console, 'error').mockImplementation(() => {});
    render(<AppShell />);
    await waitFor(() => expect(error).toHaveBeenCalledWith('take_startup_notices failed:', 'vault is locked'));
    expect(screen.queryByRole('status')).toBeNull();
  });

  it('still shows the layout when the data cannot be loaded', async () => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    invoke.mockImplementation(async (cmd: string) => {
      if (cmd === 'check_master_password_exists' || cmd === 'try_auto_unlock') return true;
      throw 'Command get_all_data not found';
    });
    render(<AppShell />);
    expect(await screen.findByText('Tarnowick')).toBeInTheDocument();
  });

  it('sets the light theme attribute while ui_theme is aero', async () => {
    render(<AppShell />);
    await screen.findByText('Tarnowick');
    act(() => settingsStore.getState().updateSettings({ ui_theme: 'aero' }));
    expect(document.documentElement).toHaveAttribute('data-theme', 'aero');
    act(() => settingsStore.getState().updateSettings({ ui_theme: 'deep-terminal' }));
    expect(document.documentElement).not.toHaveAttribute('data-theme');
  });

  it('Ctrl+, toggles the settings and Meta+/ the shortcuts, suppressing the default', async () => {
    render(<AppShell />);
    await screen.findByText('Tarnowick');
    const comma = new KeyboardEvent('keydown', { key: ',', ctrlKey: true, cancelable: true });
    act(() => {
      document.dispatchEvent(comma);
    });
    expect(comma.defaultPrevented).toBe(true);
    expect(screen.getByRole('dialog', { name: 'Settings' })).toBeInTheDocument();
    fireEvent.keyDown(document, { key: ',', ctrlKey: true });
    expect(screen.queryByRole('dialog', { name: 'Settings' })).toBeNull();

    fireEvent.keyDown(document, { key: '/', metaKey: true });
    expect(screen.getByRole('dialog', { name: 'Keyboard Shortcuts' })).toBeInTheDocument();
    fireEvent.keyDown(document, { key: '/', ctrlKey: true });
    expect(screen.queryByRole('dialog', { name: 'Keyboard Shortcuts' })).toBeNull();

    fireEvent.keyDown(document, { key: '/', metaKey: true });
    fireEvent.click(screen.getByText('✕'));
    expect(screen.queryByRole('dialog', { name: 'Keyboard Shortcuts' })).toBeNull();

    fireEvent.keyDown(document, { key: ',' });
    fireEvent.keyDown(document, { key: '/' });
    expect(screen.queryByRole('dialog')).toBeNull();
  });

  it('the toggle events collapse and expand the side panels', async () => {
    tabStore.getState().openTab(session('a'));
    render(<AppShell />);
    await screen.findAllByTestId('terminal');
    const sidebarBox = document.querySelector('.sidebar-box') as HTMLElement;
    const rightArea = document.querySelector('.sftp-area') as HTMLElement;
    expect(sidebarBox.style.width).toBe('260px');
    act(() => {
      window.dispatchEvent(new CustomEvent('tarnowick:toggle-sidebar'));
    });
    expect(sidebarBox.style.width).toBe('0px');
    expect(localStorage.getItem('tarnowick-sidebar-width-collapsed')).toBe('true');
    act(() => {
      window.dispatchEvent(new CustomEvent('tarnowick:toggle-right-panel'));
    });
    expect(rightArea.style.width).toBe('0px');
    expect(document.querySelectorAll('.right-panel')).toHaveLength(1);
    fireEvent.click(screen.getByRole('button', { name: 'Collapse panel' }));
    expect(rightArea.style.width).toBe('320px');
  });

  it('queues host-key prompts from the first render and drops the ones one answer settles', async () => {
    const { unmount } = render(<AppShell />);
    const emit = (attempt_id: string, host: string, fingerprint: string) =>
      act(() =>
        listeners.get('host-key-verify')!({
          event: 'host-key-verify',
          payload: { attempt_id, host, port: 22, key_type: 'ssh-ed25519', fingerprint, status: 'new', old_fingerprint: null, old_key_type: null },
        }),
      );
    emit('p1', 'h1', 'SHA256:x');
    emit('p1', 'h1', 'SHA256:x');
    emit('p2', 'h1', 'SHA256:x');
    emit('p3', 'h2', 'SHA256:y');
    fireEvent.click(await screen.findByText('host key p1 +2'));
    expect(screen.getByText('host key p3 +0')).toBeInTheDocument();
    unmount();
    expect(unlisten).toHaveBeenCalled();
  });
});

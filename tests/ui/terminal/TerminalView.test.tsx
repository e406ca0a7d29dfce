import './xtermEnv';
import { act, cleanup, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { FitAddon } from '@xterm/addon-fit';
import { Terminal } from '@xterm/xterm';
import type { ILink, ILinkProvider } from '@xterm/xterm';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { Session, TabInfo } from '../../../ui/app/records';
import { dataStore } from '../../../ui/app/stores/dataStore';
import { settingsStore } from '../../../ui/app/stores/settingsStore';
import { tabStore } from '../../../ui/app/stores/tabStore';
import { dispatchAppEvent } from '../../../ui/app/windowEvents';
import { TerminalView } from '../../../ui/terminal/TerminalView';
import { deferred, fromBase64, installBridge, stubBrowserForXterm, utf8Base64 } from './fakeBridge';

const session: Session = {
  id: 's1',
  name: 'web 01',
  host: 'web.example',
  port: 22,
  username: 'ann',
  auth_method: { type: 'Password' },
  folder_id: null,
  sort_order: 0,
};

const tab = (over: Partial<TabInfo> = {}): TabInfo => ({
  id: 't1',
  session_id: 's1',
  session_name: 'web 01',
  status: 'connecting',
  host: 'web.example',
  username: 'ann',
  ...over,
});

const offsetParent = Object.getOwnPropertyDescriptor(HTMLElement.prototype, 'offsetParent')!;
let bridge: ReturnType<typeof installBridge>;
const connectOk = () => ({ log_path: null, log_error: null });

beforeEach(() => {
  stubBrowserForXterm();
  bridge = installBridge();
  bridge.handlers.set('connect_ssh', connectOk);
  tabStore.setState({ tabs: [tab()], activeTabId: 't1' });
  dataStore.setState({ sessions: [session] });
  settingsStore.getState().updateSettings({
    follow_sftp_from_terminal: false,
    follow_terminal_from_sftp: false,
    session_logging: false,
    session_log_dir: '',
  });
});

afterEach(() => {
  vi.useRealTimers();
  Object.defineProperty(HTMLElement.prototype, 'offsetParent', offsetParent);
});

const status = () => tabStore.getState().tabs.find((t) => t.id === 't1')?.status;
const tabError = () => tabStore.getState().tabs.find((t) => t.id === 't1')?.error_message;
const writes = () => bridge.calls('ssh_write').map((args) => fromBase64(args.data));
const screenText = () => dispatchAppEvent('tarnowick:get-terminal-context', { tabId: 't1' }).result;
const output = (text: string) => act(() => bridge.emit('ssh-data-t1', utf8Base64(text)));

/** jsdom lays nothing out; a shown tab is one whose host has an offset parent. */
function showTabs() {
  Object.defineProperty(HTMLElement.prototype, 'offsetParent', {
    configurable: true,
    get() {
      return document.body;
    },
  });
}

async function mount() {
  const view = render(<TerminalView tabId="t1" sessionId="s1" />);
  await waitFor(() => expect(bridge.calls('connect_ssh')).toHaveLength(1));
  return view;
}

async function mountConnected() {
  const view = await mount();
  await waitFor(() => expect(status()).toBe('connected'));
  return view;
}

function openMenu() {
  fireEvent.contextMenu(document.querySelector('.terminal-host')!, { clientX: 40, clientY: 50 });
  return screen.getByRole('menu', { name: 'Terminal context menu' });
}

describe('connecting', () => {
  it('connects at mount, with 80 × 24 while hidden and the log settings read at that moment', async () => {
    act(() => settingsStore.getState().updateSettings({ session_logging: true, session_log_dir: '/srv/logs' }));
    await mountConnected();
    expect(bridge.calls('connect_ssh')[0]).toEqual({
      sessionId: 's1',
      tabId: 't1',
      passwordOverride: null,
      cols: 80,
      rows: 24,
      logEnabled: true,
      logDir: '/srv/logs',
    });
    expect(screen.queryByRole('status')).toBeNull();
  });

  it.each([
    { failure: 'Connection timed out.', after: 'error', prompt: false },
    { failure: 'Session s1 not found', after: 'error', prompt: false },
    { failure: 'No password stored for this session', after: 'connecting', prompt: true },
    { failure: 'Password authentication rejected', after: 'connecting', prompt: true },
  ])('a failed first connect "$failure" leaves the tab $after', async ({ failure, after, prompt }) => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    bridge.handlers.set('connect_ssh', () => {
      throw failure;
    });
    await mount();
    await waitFor(() => expect(status()).toBe(after));
    if (prompt) {
      expect(await screen.findByRole('dialog', { name: 'Enter SSH Password' })).toHaveTextContent(
        'Password required for ann@web.example',
      );
      expect(screen.queryByText(/Connection failed/)).toBeNull();
    } else {
      expect(await screen.findByRole('alert')).toHaveTextContent(`Connection failed: ${failure}`);
      expect(screen.queryByRole('dialog')).toBeNull();
    }
    // no reconnect before a first successful connect
    expect(screen.queryByRole('button', { name: 'Reconnect' })).toBeNull();
    expect(console.error).toHaveBeenCalledWith('connectSsh error:', failure);
  });

  it('connects with a password typed into the prompt and stores it for the session', async () => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    let attempts = 0;
    bridge.handlers.set('connect_ssh', () => {
      if (attempts++ === 0) throw 'No password stored for this session';
      return connectOk();
    });
    await mount();
    const prompt = await screen.findByRole('dialog', { name: 'Enter SSH Password' });
    fireEvent.change(prompt.querySelector('input')!, { target: { value: 's3cret' } });
    fireEvent.click(screen.getByRole('button', { name: 'Connect' }));

    await waitFor(() => expect(status()).toBe('connected'));
    expect(bridge.calls('connect_ssh')[1]).toMatchObject({ passwordOverride: 's3cret' });
    await waitFor(() => expect(bridge.calls('save_session_cmd')).toEqual([{ session, password: 's3cret' }]));
    expect(screen.queryByRole('dialog')).toBeNull();
    // the retry with a password is not a reconnect
    expect(screenText()).not.toContain('reconnecting');
  });

  it('a refused password brings the prompt back with the server\'s answer', async () => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    const failures = ['No password stored for this session', 'Password authentication rejected'];
    bridge.handlers.set('connect_ssh', () => {
      const failure = failures.shift();
      if (failure) throw failure;
      return connectOk();
    });
    await mount();
    let prompt = await screen.findByRole('dialog', { name: 'Enter SSH Password' });
    // a first prompt is no failure
    expect(prompt.querySelector('[role="alert"]')).toBeNull();
    fireEvent.change(prompt.querySelector('input')!, { target: { value: 'wrong' } });
    fireEvent.click(screen.getByRole('button', { name: 'Connect' }));
    await waitFor(() => expect(bridge.calls('connect_ssh')).toHaveLength(2));
    prompt = await screen.findByRole('dialog', { name: 'Enter SSH Password' });
    expect(await screen.findByRole('alert')).toHaveTextContent('Password authentication rejected');
    expect(prompt.querySelector('input')).toHaveValue('');
    fireEvent.change(prompt.querySelector('input')!, { target: { value: 'right' } });
    fireEvent.click(screen.getByRole('button', { name: 'Connect' }));
    await waitFor(() => expect(status()).toBe('connected'));
    expect(screen.queryByRole('dialog')).toBeNull();
  });

  it('cancelling the prompt leaves the tab in error, without a banner when there was no message', async () => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    bridge.handlers.set('connect_ssh', () => {
      throw 'Password authentication rejected';
    });
    await mount();
    fireEvent.click(await screen.findByRole('button', { name: 'Cancel' }));
    expect(status()).toBe('error');
    expect(tabError()).toBeUndefined();
    expect(screen.queryByRole('alert')).toBeNull();
    expect(bridge.calls('save_session_cmd')).toHaveLength(0);
  });

  it('says why the session is not logged, with the reason on one line', async () => {
    bridge.handlers.set('connect_ssh', () => ({ log_path: null, log_error: 'folder\r\n\u001b refused' }));
    await mountConnected();
    expect(await screen.findByRole('alert')).toHaveTextContent('Session logging is off for this tab: folder refused');
    expect(screen.getByRole('alert')).toHaveClass('terminal-notice', 'terminal-notice--error');
    fireEvent.click(screen.getByRole('button', { name: 'Dismiss' }));
    expect(screen.queryByRole('alert')).toBeNull();
  });

  it('offers the session log once one is written', async () => {
    bridge.handlers.set('connect_ssh', () => ({ log_path: '/logs/web.log', log_error: null }));
    bridge.handlers.set('reveal_session_log', () => {
      throw 'the file manager did not start';
    });
    await mountConnected();
    fireEvent.click(await waitFor(() => within(openMenu(), 'Show session log')));
    await waitFor(() => expect(bridge.calls('reveal_session_log')).toEqual([{ tabId: 't1' }]));
    expect(await screen.findByRole('alert')).toHaveTextContent(
      'Could not show session log: the file manager did not start',
    );
  });
});

function within(menu: HTMLElement, name: string) {
  const item = Array.from(menu.querySelectorAll('[role="menuitem"]')).find((el) => el.textContent === name);
  if (!item) throw new Error(`no menu item ${name}`);
  return item;
}

describe('streaming', () => {
  it('writes output bytes, also a character split across chunks, and drops an undecodable payload', async () => {
    await mountConnected();
    const bytes = new TextEncoder().encode('héllo wörld\r\n');
    const cut = 2; // inside the two bytes of "é"
    const b64 = (part: Uint8Array) => btoa(String.fromCharCode(...part));
    act(() => {
      bridge.emit('ssh-data-t1', b64(bytes.subarray(0, cut)));
      bridge.emit('ssh-data-t1', '%%% not base64');
      bridge.emit('ssh-data-t1', b64(bytes.subarray(cut)));
    });
    await waitFor(() => expect(screenText()).toBe('héllo wörld'));
  });

  it('sends input only while live; paste requests report bracketed-paste mode', async () => {
    const connect = deferred<{ log_path: null; log_error: null }>();
    bridge.handlers.set('connect_ssh', () => connect.promise);
    await mount();
    const early = dispatchAppEvent('tarnowick:paste-to-terminal', {
      tabId: 't1',
      text: 'ls\n',
      probe: false,
      bracketed: null,
      handled: false,
    });
    expect(early).toMatchObject({ handled: false, bracketed: null });

    connect.resolve(connectOk());
    await waitFor(() => expect(status()).toBe('connected'));
    output('\u001b[?2004h');
    await waitFor(() => {
      const probe = dispatchAppEvent('tarnowick:paste-to-terminal', {
        tabId: 't1',
        text: 'x',
        probe: true,
        bracketed: null,
        handled: false,
      });
      expect(probe).toMatchObject({ bracketed: true, handled: false });
    });
    const other = dispatchAppEvent('tarnowick:paste-to-terminal', {
      tabId: 't2',
      text: 'x',
      probe: false,
      bracketed: null,
      handled: false,
    });
    expect(other.handled).toBe(false);
    const paste = dispatchAppEvent('tarnowick:paste-to-terminal', {
      tabId: 't1',
      text: 'ls -l ✓',
      probe: false,
      bracketed: null,
      handled: false,
    });
    expect(paste).toMatchObject({ bracketed: true, handled: true });
    await waitFor(() => expect(writes()).toEqual(['\u001b[200~ls -l ✓\u001b[201~']));
  });

  it('on close: no more input, the reconnect bar; Reconnect marks the old output and connects again', async () => {
    await mountConnected();
    output('old output\r\n');
    act(() => bridge.emit('ssh-close-t1'));
    expect(status()).toBe('disconnected');
    const bar = screen.getByRole('status');
    expect(bar).toHaveClass('terminal-disconnect-bar');
    expect(bar).not.toHaveClass('terminal-disconnect-bar--error');
    expect(bar).toHaveTextContent('Session disconnected · press R to reconnect');
    const paste = dispatchAppEvent('tarnowick:paste-to-terminal', {
      tabId: 't1',
      text: 'ls',
      probe: false,
      bracketed: null,
      handled: false,
    });
    expect(paste.handled).toBe(false);

    fireEvent.click(screen.getByRole('button', { name: 'Reconnect' }));
    expect(status()).toBe('connecting');
    await waitFor(() => expect(status()).toBe('connected'));
    expect(bridge.calls('connect_ssh')).toHaveLength(2);
    await waitFor(() => expect(screenText()).toBe('old output\n\n--- reconnecting ---'));
    expect(screen.queryByRole('status')).toBeNull();
  });

  it('on a stream error: the banner and the error bar; dismissing the banner keeps the status', async () => {
    await mountConnected();
    act(() => bridge.emit('ssh-error-t1', 'Connection reset by peer'));
    expect(status()).toBe('error');
    expect(screen.getByRole('alert')).toHaveTextContent('Connection failed: Connection reset by peer');
    expect(screen.getByRole('status')).toHaveClass('terminal-disconnect-bar--error');
    expect(screen.getByRole('status')).toHaveTextContent('Connection error · press R to reconnect');
    fireEvent.click(screen.getByRole('button', { name: 'Dismiss error' }));
    expect(status()).toBe('error');
    expect(screen.queryByRole('alert')).toBeNull();
    fireEvent.click(screen.getByRole('button', { name: 'Close' }));
    expect(tabStore.getState().tabs).toEqual([]);
  });

  it.each([
    { name: 'plain R in the active tab', active: 't1', init: { key: 'r' }, reconnects: true },
    { name: 'Shift+R', active: 't1', init: { key: 'R', shiftKey: true }, reconnects: false },
    { name: 'R in a tab that is not shown', active: 't2', init: { key: 'r' }, reconnects: false },
  ])('the key R: $name', async ({ active, init, reconnects }) => {
    await mountConnected();
    act(() => bridge.emit('ssh-close-t1'));
    act(() => tabStore.setState({ activeTabId: active }));
    const event = new KeyboardEvent('keydown', { ...init, bubbles: true, cancelable: true });
    act(() => {
      document.body.dispatchEvent(event);
    });
    expect(event.defaultPrevented).toBe(reconnects);
    expect(status()).toBe(reconnects ? 'connecting' : 'disconnected');
    if (reconnects) await waitFor(() => expect(status()).toBe('connected'));
  });

  it('the key R does nothing while typing in a field', async () => {
    await mountConnected();
    act(() => bridge.emit('ssh-close-t1'));
    const field = document.createElement('input');
    document.body.appendChild(field);
    field.focus();
    fireEvent.keyDown(field, { key: 'r' });
    expect(status()).toBe('disconnected');
    field.remove();
  });
});

describe('directory sync', () => {
  const navigate = (path: string, tabId = 't1') => dispatchAppEvent('tarnowick:sftp-navigate', { tabId, path });

  it('types a quoted cd for the file browser and never one that holds a control character', async () => {
    act(() => settingsStore.getState().updateSettings({ follow_terminal_from_sftp: true }));
    await mountConnected();
    navigate("/tmp/it's");
    navigate("/tmp/it's"); // already there
    navigate('/tmp/a\u0015rm -rf ~\r');
    navigate('/tmp/\u009b2J');
    navigate('/srv', 't2');
    await waitFor(() => expect(writes()).toEqual(["cd '/tmp/it'\\''s'\r"]));
  });

  it.each([
    { name: 'the setting is off', follow: false, live: true },
    { name: 'the tab is not live', follow: true, live: false },
  ])('types no cd when $name', async ({ follow, live }) => {
    act(() => settingsStore.getState().updateSettings({ follow_terminal_from_sftp: follow }));
    await mountConnected();
    if (!live) act(() => bridge.emit('ssh-close-t1'));
    navigate('/srv');
    await new Promise((resolve) => setTimeout(resolve, 20));
    expect(writes()).toEqual([]);
  });

  it('reports new directories and ignores the echo of its own cd', async () => {
    act(() =>
      settingsStore.getState().updateSettings({ follow_sftp_from_terminal: true, follow_terminal_from_sftp: true }),
    );
    const reported: unknown[] = [];
    const record = (event: Event) => reported.push((event as CustomEvent).detail);
    window.addEventListener('tarnowick:terminal-cwd', record);
    try {
      await mountConnected();
      output('\u001b]7;file://web/home/ann\u0007');
      await waitFor(() => expect(reported).toEqual([{ tabId: 't1', path: '/home/ann' }]));

      navigate('/srv/www');
      await waitFor(() => expect(writes()).toEqual(["cd '/srv/www'\r"]));
      output('\u001b]7;file://web/srv/www\u0007'); // the echo of that cd
      output('\u001b]7;/no/scheme\u0007');
      output('\u001b]7;file://web/srv/w%zzw\u0007');
      output('\u001b]7;file://web/var/log\u0007mark');
      await waitFor(() => expect(screenText()).toContain('mark'));
      expect(reported).toEqual([
        { tabId: 't1', path: '/home/ann' },
        { tabId: 't1', path: '/var/log' },
      ]);
      // the report is not printed
      expect(screenText()).toBe('mark');
    } finally {
      window.removeEventListener('tarnowick:terminal-cwd', record);
    }
  });

  it('keeps the reported directory while not following, so the browser does not send it back as a cd', async () => {
    act(() => settingsStore.getState().updateSettings({ follow_terminal_from_sftp: true }));
    const reported = vi.fn();
    window.addEventListener('tarnowick:terminal-cwd', reported);
    try {
      await mountConnected();
      output('\u001b]7;file://web/opt\u0007x');
      await waitFor(() => expect(screenText()).toBe('x'));
      navigate('/opt');
      navigate('/etc');
      await waitFor(() => expect(writes()).toEqual(["cd '/etc'\r"]));
      expect(reported).not.toHaveBeenCalled();
    } finally {
      window.removeEventListener('tarnowick:terminal-cwd', reported);
    }
  });

  // the connect is held until the clock is fake, so the integration's timer runs on it
  async function connectOnFakeClock() {
    const connect = deferred<{ log_path: null; log_error: null }>();
    bridge.handlers.set('connect_ssh', () => connect.promise);
    await mount();
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] });
    await act(async () => {
      connect.resolve(connectOk());
      for (let i = 0; i < 20; i++) await Promise.resolve();
    });
    expect(status()).toBe('connected');
  }
  const advance = (ms: number) =>
    act(async () => {
      vi.advanceTimersByTime(ms);
    });

  it.each([
    { name: 'both follow settings off', sftpFromTerminal: false, terminalFromSftp: false, typed: false },
    { name: 'SFTP follows the terminal', sftpFromTerminal: true, terminalFromSftp: false, typed: true },
    { name: 'the terminal follows SFTP', sftpFromTerminal: false, terminalFromSftp: true, typed: true },
  ])('shell integration 1000 ms after connecting: $name', async ({ sftpFromTerminal, terminalFromSftp, typed }) => {
    act(() =>
      settingsStore.getState().updateSettings({
        follow_sftp_from_terminal: sftpFromTerminal,
        follow_terminal_from_sftp: terminalFromSftp,
      }),
    );
    showTabs();
    await connectOnFakeClock();
    await advance(990);
    expect(writes()).toEqual([]);
    await advance(20);
    await advance(2000);
    if (typed) {
      expect(writes()).toHaveLength(1);
      expect(writes()[0].startsWith(" __tw='printf")).toBe(true);
      expect(writes()[0].endsWith('\r')).toBe(true);
    } else {
      expect(writes()).toEqual([]);
    }
  });

  it.each([
    { name: 'a key', send: () => fireEvent.keyDown(widgetInput(), { key: 'Enter', keyCode: 13 }), sent: ['line', '\r'] },
    {
      name: 'a cd from the file browser',
      send: () => dispatchAppEvent('tarnowick:sftp-navigate', { tabId: 't1', path: '/srv' }),
      sent: ["cd '/srv'\r", 'line'],
    },
  ])('input before the timer brings the shell integration forward, never into a typed line: $name', async ({ send, sent }) => {
    act(() => settingsStore.getState().updateSettings({ follow_sftp_from_terminal: true, follow_terminal_from_sftp: true }));
    showTabs();
    await connectOnFakeClock();
    await advance(400);
    act(() => {
      send();
    });
    await advance(3000);
    expect(writes().map((w) => (w.startsWith(" __tw='printf") ? 'line' : w))).toEqual(sent);
  });

  it('types no shell integration into a full-screen program', async () => {
    act(() => settingsStore.getState().updateSettings({ follow_sftp_from_terminal: true }));
    showTabs();
    await connectOnFakeClock();
    await output('\x1b[?1049h');
    await advance(3000);
    expect(writes()).toEqual([]);
  });

  it('waits with the shell integration until the tab is shown', async () => {
    act(() => settingsStore.getState().updateSettings({ follow_sftp_from_terminal: true }));
    await connectOnFakeClock();
    await advance(5000);
    expect(writes()).toEqual([]);
    showTabs();
    await advance(300);
    expect(writes()).toHaveLength(1);
  });

  it('stops retrying the shell integration when torn down', async () => {
    act(() => settingsStore.getState().updateSettings({ follow_sftp_from_terminal: true }));
    await connectOnFakeClock();
    await advance(1500);
    cleanup();
    showTabs();
    await advance(1000);
    expect(writes()).toEqual([]);
  });
});

describe('saving the output', () => {
  it('proposes the cleaned session name and writes the normal buffer as text', async () => {
    tabStore.setState({ tabs: [tab({ session_name: 'db: prod/1' })] });
    bridge.handlers.set('plugin:dialog|save', () => '/tmp/out.txt');
    await mountConnected();
    output('line one   \r\nline two\r\n\u001b[?1049h\u001b[Hfull-screen program');
    await waitFor(() => expect(screenText()).toBe('full-screen program'));
    fireEvent.click(within(openMenu(), 'Save output to file…'));
    await waitFor(() => expect(bridge.calls('plugin:fs|write_text_file')).toHaveLength(1));
    const [dialog] = bridge.calls('plugin:dialog|save');
    expect(dialog.defaultPath).toMatch(/^db__prod_1-\d{4}-\d\d-\d\d-\d{4}\.txt$/);
    expect(dialog.filters).toEqual([{ name: 'Text', extensions: ['txt', 'log'] }]);
    expect(bridge.calls('plugin:fs|write_text_file')[0]).toEqual({
      path: '/tmp/out.txt',
      contents: 'line one\nline two\n',
    });
    expect(await screen.findByRole('status')).toHaveTextContent('Saved to /tmp/out.txt');
    expect(screen.queryByRole('menu')).toBeNull();
  });

  it.each([
    { name: 'an empty buffer as an empty file', picked: '/tmp/empty.txt', fails: false, writesAs: '' },
    { name: 'nothing when the dialog is cancelled', picked: null, fails: false, writesAs: undefined },
    { name: 'the error of a failed write', picked: '/root/x.txt', fails: true, writesAs: '' },
  ])('saves $name', async ({ picked, fails, writesAs }) => {
    bridge.handlers.set('plugin:dialog|save', () => picked);
    bridge.handlers.set('plugin:fs|write_text_file', () => {
      if (fails) throw 'Permission denied\n(os error 13)';
      return null;
    });
    await mountConnected();
    fireEvent.click(within(openMenu(), 'Save output to file…'));
    await waitFor(() => expect(bridge.calls('plugin:dialog|save')).toHaveLength(1));
    await new Promise((resolve) => setTimeout(resolve, 10));
    const written = bridge.calls('plugin:fs|write_text_file');
    expect(written.map((args) => args.contents)).toEqual(writesAs === undefined ? [] : [writesAs]);
    if (fails) {
      expect(await screen.findByRole('alert')).toHaveTextContent('Could not save output: Permission denied (os error 13)');
    }
  });
});

describe('context menu', () => {
  it('offers paste and save without a selection; paste looks disabled while not connected', async () => {
    await mountConnected();
    let menu = openMenu();
    expect(Array.from(menu.querySelectorAll('[role="menuitem"]')).map((el) => el.textContent)).toEqual([
      'Paste',
      'Save output to file…',
    ]);
    expect(within(menu, 'Paste')).toHaveAttribute('aria-disabled', 'false');
    fireEvent.keyDown(window, { key: 'Escape' });
    expect(screen.queryByRole('menu')).toBeNull();

    act(() => bridge.emit('ssh-close-t1'));
    menu = openMenu();
    expect(within(menu, 'Paste')).toHaveAttribute('aria-disabled', 'true');
    fireEvent.click(within(menu, 'Paste'));
    expect(await screen.findByRole('alert')).toHaveTextContent('Not connected, so there is nowhere to paste.');
  });

  it('pastes the clipboard, or says to use the keyboard when the clipboard cannot be read', async () => {
    const readText = vi.fn<() => Promise<string>>().mockResolvedValueOnce('uptime').mockRejectedValueOnce(new Error('denied'));
    Object.defineProperty(navigator, 'clipboard', { configurable: true, value: { readText } });
    try {
      await mountConnected();
      fireEvent.click(within(openMenu(), 'Paste'));
      await waitFor(() => expect(writes()).toEqual(['uptime']));
      fireEvent.click(within(openMenu(), 'Paste'));
      expect(await screen.findByRole('alert')).toHaveTextContent(
        "Couldn't read the clipboard from this menu. Use your keyboard paste shortcut instead.",
      );
    } finally {
      Reflect.deleteProperty(navigator, 'clipboard');
    }
  });
});

describe('tear-down', () => {
  it('disconnects, and output or events that come later change nothing', async () => {
    const view = await mountConnected();
    view.unmount();
    await waitFor(() => expect(bridge.calls('disconnect_ssh')).toEqual([{ tabId: 't1' }]));
    expect(bridge.subscribed('ssh-data-t1')).toBe(false);
    expect(bridge.subscribed('ssh-close-t1')).toBe(false);
    expect(dispatchAppEvent('tarnowick:get-terminal-context', { tabId: 't1' }).result).toBeUndefined();
  });

  it('undoes a subscription that is confirmed only after the tear-down', async () => {
    const confirmations: { resolve: (stop: () => void) => void }[] = [];
    const bridgeListen = vi.fn((_event: string) => {
      const pending = deferred<() => void>();
      confirmations.push(pending);
      return pending.promise;
    });
    window.__TARNOWICK__ = { ...window.__TARNOWICK__!, listen: bridgeListen };
    const view = await mount();
    view.unmount();
    const stops = confirmations.map(() => vi.fn());
    confirmations.forEach((pending, i) => pending.resolve(stops[i]));
    await waitFor(() => stops.forEach((stop) => expect(stop).toHaveBeenCalledTimes(1)));
    expect(bridgeListen.mock.calls.map(([name]) => name)).toEqual(['ssh-data-t1', 'ssh-error-t1', 'ssh-close-t1']);
  });

  it('ignores a connect that finishes after the tear-down', async () => {
    const connect = deferred<{ log_path: null; log_error: null }>();
    bridge.handlers.set('connect_ssh', () => connect.promise);
    const view = await mount();
    view.unmount();
    connect.resolve(connectOk());
    await new Promise((resolve) => setTimeout(resolve, 10));
    expect(status()).toBe('connecting');
  });
});

const widgetInput = (tabId = 't1') =>
  document.querySelector(`.terminal-container[data-tab-id="${tabId}"] .xterm-helper-textarea`) as HTMLElement;

describe('keyboard focus', () => {
  beforeEach(() => showTabs());

  it('the shown tab takes the keys when it opens and again when it connects', async () => {
    const connect = deferred<{ log_path: null; log_error: null }>();
    bridge.handlers.set('connect_ssh', () => connect.promise);
    await mount();
    expect(widgetInput()).toHaveFocus();
    const elsewhere = document.body.appendChild(document.createElement('button'));
    try {
      elsewhere.focus();
      await act(async () => connect.resolve(connectOk()));
      expect(status()).toBe('connected');
      expect(widgetInput()).toHaveFocus();
    } finally {
      elsewhere.remove();
    }
  });

  it.each([
    { name: 'a dialog has the focus', html: '<div role="alertdialog"><button data-focus>Accept</button></div>', active: 't1' },
    { name: 'a modal dialog is open', html: '<div role="dialog" aria-modal="true">x</div><button data-focus>b</button>', active: 't1' },
    { name: 'a text field has it', html: '<input data-focus />', active: 't1' },
    { name: 'the tab is not the shown one', html: '<button data-focus>b</button>', active: 't2' },
  ])('connecting takes no focus while $name', async ({ html, active }) => {
    tabStore.setState({ activeTabId: active });
    const connect = deferred<{ log_path: null; log_error: null }>();
    bridge.handlers.set('connect_ssh', () => connect.promise);
    await mount();
    const outside = document.body.appendChild(document.createElement('div'));
    outside.innerHTML = html;
    const focused = outside.querySelector<HTMLElement>('[data-focus]')!;
    try {
      focused.focus();
      await act(async () => connect.resolve(connectOk()));
      expect(status()).toBe('connected');
      expect(focused).toHaveFocus();
    } finally {
      outside.remove();
    }
  });

  it('a tab that becomes the shown one takes the keys', async () => {
    tabStore.setState({ activeTabId: 't2' });
    await mountConnected();
    expect(widgetInput()).not.toHaveFocus();
    act(() => tabStore.setState({ activeTabId: 't1' }));
    expect(widgetInput()).toHaveFocus();
  });

  it('Reconnect hands the keys back to the terminal once connected', async () => {
    await mountConnected();
    act(() => bridge.emit('ssh-close-t1'));
    const reconnect = screen.getByRole('button', { name: 'Reconnect' });
    reconnect.focus();
    fireEvent.click(reconnect);
    await waitFor(() => expect(status()).toBe('connected'));
    expect(widgetInput()).toHaveFocus();
  });
});

describe('copy keys', () => {
  const writeText = vi.fn(async (_text: string) => {});
  beforeEach(() => {
    writeText.mockClear();
    Object.defineProperty(navigator, 'clipboard', { configurable: true, value: { writeText } });
  });
  afterEach(() => {
    Reflect.deleteProperty(navigator, 'clipboard');
    Reflect.deleteProperty(navigator, 'platform');
  });

  const ctrlC = { key: 'c', code: 'KeyC', keyCode: 67, ctrlKey: true };
  const ctrlShiftC = { key: 'C', code: 'KeyC', keyCode: 67, ctrlKey: true, shiftKey: true };
  const cmdC = { key: 'c', code: 'KeyC', keyCode: 67, metaKey: true };
  it.each([
    { name: 'Ctrl+C with a selection copies', keys: ctrlC, selected: true, mac: false, copies: true, sends: [] },
    { name: 'Ctrl+C without one is the interrupt', keys: ctrlC, selected: false, mac: false, copies: false, sends: ['\x03'] },
    { name: 'Ctrl+Shift+C with a selection copies', keys: ctrlShiftC, selected: true, mac: false, copies: true, sends: [] },
    { name: 'Ctrl+Shift+C without one does nothing', keys: ctrlShiftC, selected: false, mac: false, copies: false, sends: [] },
    { name: '⌘C on a Mac copies', keys: cmdC, selected: true, mac: true, copies: true, sends: [] },
    { name: 'Ctrl+C on a Mac stays the interrupt', keys: ctrlC, selected: true, mac: true, copies: false, sends: ['\x03'] },
  ])('$name', async ({ keys, selected, mac, copies, sends }) => {
    Object.defineProperty(navigator, 'platform', { configurable: true, value: mac ? 'MacIntel' : 'Linux x86_64' });
    const spy = spyOnWidget();
    await mountConnected();
    output('permission denied\r\n');
    await waitFor(() => expect(screenText()).toBe('permission denied'));
    if (selected) spy.widget().selectAll();
    const selection = spy.widget().getSelection();
    fireEvent.keyDown(widgetInput(), keys);
    // Enter after it: everything the key sent is written before the carriage return
    fireEvent.keyDown(widgetInput(), { key: 'Enter', code: 'Enter', keyCode: 13 });
    await waitFor(() => expect(writes().at(-1)).toBe('\r'));
    expect(writes()).toEqual([...sends, '\r']);
    expect(writeText.mock.calls).toEqual(copies ? [[selection]] : []);
  });
});

/** The widget the view opened, through the public API it calls. */
function spyOnWidget() {
  const open = vi.spyOn(Terminal.prototype, 'open');
  const providers = vi.spyOn(Terminal.prototype, 'registerLinkProvider');
  return {
    widget: () => open.mock.contexts[0] as Terminal,
    links: async (row: number) => {
      const provider = providers.mock.calls[0][0] as ILinkProvider;
      return new Promise<ILink[]>((resolve) => provider.provideLinks(row, (found) => resolve(found ?? [])));
    },
  };
}

describe('the widget', () => {
  it('a hidden tab sends no size; once shown the size observer fits it and sends the new size once', async () => {
    const observers: ResizeObserverCallback[] = [];
    vi.stubGlobal(
      'ResizeObserver',
      class {
        constructor(callback: ResizeObserverCallback) {
          observers.push(callback);
        }
        observe() {}
        disconnect() {}
      },
    );
    const spy = spyOnWidget();
    vi.spyOn(FitAddon.prototype, 'fit').mockImplementation(() => spy.widget().resize(132, 40));
    try {
      await mountConnected();
      const resize = () => act(() => observers.forEach((callback) => callback([], {} as ResizeObserver)));
      resize();
      expect(bridge.calls('ssh_resize')).toEqual([]);
      showTabs();
      resize();
      resize();
      await waitFor(() => expect(bridge.calls('ssh_resize')).toEqual([{ tabId: 't1', cols: 132, rows: 40 }]));
    } finally {
      vi.unstubAllGlobals();
    }
  });

  it('takes font and palette changes at once', async () => {
    const spy = spyOnWidget();
    await mountConnected();
    act(() => settingsStore.getState().updateSettings({ font_size: 18, terminal_theme: 'monokai' }));
    expect(spy.widget().options.fontSize).toBe(18);
    expect(spy.widget().options.theme?.background).toBe('#272822');
    act(() => settingsStore.getState().updateSettings({ terminal_theme: 'no-such-theme' }));
    expect(spy.widget().options.theme?.background).toBe('#1e1e2e');
    act(() => settingsStore.getState().updateSettings({ font_size: 14, terminal_theme: 'dark' }));
  });

  it('offers Explain with AI and Copy for a selection', async () => {
    const writeText = vi.fn(async () => {});
    Object.defineProperty(navigator, 'clipboard', { configurable: true, value: { writeText } });
    const explained = vi.fn();
    window.addEventListener('tarnowick:explain-with-ai', explained);
    const spy = spyOnWidget();
    try {
      await mountConnected();
      output('permission denied\r\n');
      await waitFor(() => expect(screenText()).toBe('permission denied'));
      spy.widget().selectAll();
      const selection = spy.widget().getSelection();
      expect(selection).toContain('permission denied');
      fireEvent.click(within(openMenu(), 'Explain with AI'));
      expect(explained).toHaveBeenCalledTimes(1);
      expect((explained.mock.calls[0][0] as CustomEvent).detail).toEqual({ tabId: 't1', selectedText: selection });
      expect(screen.queryByRole('menu')).toBeNull();
      fireEvent.click(within(openMenu(), 'Copy'));
      expect(writeText).toHaveBeenCalledWith(selection);
    } finally {
      window.removeEventListener('tarnowick:explain-with-ai', explained);
      Reflect.deleteProperty(navigator, 'clipboard');
    }
  });

  it('asks before a link opens in the browser, and ignores links it must not open', async () => {
    const open = vi.spyOn(window, 'open').mockReturnValue(null);
    const spy = spyOnWidget();
    await mountConnected();
    output('see https://docs.example/guide and http://user@evil.example/x\r\n');
    await waitFor(() => expect(screenText()).toContain('guide'));
    const links = await spy.links(1);
    expect(links.map((link) => link.text)).toEqual(['https://docs.example/guide', 'http://user@evil.example/x']);
    const click = new MouseEvent('click');

    act(() => links[1].activate(click, links[1].text));
    expect(screen.queryByRole('dialog')).toBeNull();

    act(() => links[0].activate(click, links[0].text));
    const dialog = screen.getByRole('dialog', { name: 'Open URL in browser?' });
    expect(dialog).toHaveTextContent('docs.example');
    expect(open).not.toHaveBeenCalled();
    fireEvent.click(screen.getByRole('button', { name: 'Open' }));
    expect(open).toHaveBeenCalledWith('https://docs.example/guide', '_blank');
    expect(screen.queryByRole('dialog')).toBeNull();
  });
});

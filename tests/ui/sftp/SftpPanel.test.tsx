import { act, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { deferred, makeBackend } from '../vault/backendMock';

const backend = makeBackend();
vi.mock('../../../ui/app/shell', () => ({
  invoke: (cmd: string, args?: Record<string, unknown>) => backend.invoke(cmd, args),
  listen: vi.fn(async () => () => {}),
}));

import type { RemoteFileEntry } from '../../../ui/app/backendTypes';
import type { TabStatus } from '../../../ui/app/records';
import { settingsStore } from '../../../ui/app/stores/settingsStore';
import { tabStore } from '../../../ui/app/stores/tabStore';
import { dispatchAppEvent } from '../../../ui/app/windowEvents';
import { SftpPanel } from '../../../ui/sftp/SftpPanel';

const TAB = 'tab-1';

const dir = (path: string, name: string): RemoteFileEntry => ({
  name,
  path: path === '/' ? `/${name}` : `${path}/${name}`,
  is_dir: true,
  size: 4096,
  modified: '1700000000',
  permissions: 'rwxr-xr-x',
});
const file = (path: string, name: string, size = 10): RemoteFileEntry => ({ ...dir(path, name), is_dir: false, size });

// A remote tree the fake back end lists; a missing folder answers as the back end does.
let tree: Record<string, RemoteFileEntry[]>;

function setStatus(status: TabStatus) {
  act(() => tabStore.getState().updateTabStatus(TAB, status));
}

beforeEach(() => {
  backend.invoke.mockClear();
  backend.handlers.clear();
  localStorage.clear();
  tree = {
    '/': [dir('/', 'home'), dir('/', 'etc'), file('/', 'notes.txt')],
    '/home': [dir('/home', 'alice'), file('/home', 'b.bin', 2048)],
    '/home/alice': [],
    '/etc': [file('/etc', 'hosts')],
  };
  let token = 0;
  backend.handlers.set('sftp_open', () => `token-${++token}`);
  backend.handlers.set('sftp_list_dir', ({ path }) => {
    const list = tree[path as string];
    if (!list) throw `SFTP_NOT_FOUND: No such file: ${path as string}`;
    return [...list];
  });
  for (const cmd of ['sftp_mkdir', 'sftp_rename', 'sftp_delete', 'sftp_copy', 'sftp_move']) backend.handlers.set(cmd, () => null);
  tabStore.setState({
    tabs: [{ id: TAB, session_id: 's', session_name: 'box', status: 'connected', host: 'h', username: 'u' }],
    activeTabId: TAB,
  });
  settingsStore.getState().updateSettings({ follow_terminal_from_sftp: false });
});

afterEach(() => {
  vi.useRealTimers();
});

const panelState = () => document.querySelector('[data-sftp-state]')?.getAttribute('data-sftp-state');
const names = () => screen.queryAllByRole('option').map((o) => o.querySelector('.sftp-entry-name')?.textContent);
const row = (name: string) => screen.getAllByRole('option').find((o) => o.querySelector('.sftp-entry-name')?.textContent === name)!;
const lists = () => backend.calls('sftp_list_dir').map((args) => args!.path);

async function connect() {
  render(<SftpPanel tabId={TAB} />);
  const user = userEvent.setup();
  await user.click(screen.getByRole('button', { name: 'Connect SFTP' }));
  await waitFor(() => expect(names()).toEqual(['etc', 'home', 'notes.txt']));
  return user;
}

async function openFolder(user: ReturnType<typeof userEvent.setup>, name: string) {
  await user.dblClick(row(name));
  await waitFor(() => expect(names()).not.toContain(name));
}

describe('SftpPanel states', () => {
  it('sends nothing until "Connect SFTP", and ignores status changes and terminal folders before it', async () => {
    render(<SftpPanel tabId={TAB} />);
    expect(panelState()).toBe('closed');
    expect(screen.getByText('Browse remote files')).toBeInTheDocument();
    setStatus('disconnected');
    expect(screen.getByRole('button', { name: 'Connect SFTP' })).toBeDisabled();
    setStatus('connected');
    act(() => dispatchAppEvent('tarnowick:terminal-cwd', { tabId: TAB, path: '/etc' }));
    expect(backend.invoke).not.toHaveBeenCalled();
    expect(panelState()).toBe('closed');
  });

  it('walks opening → ready → disconnected → reopened at the same folder', async () => {
    const user = await connect();
    expect(panelState()).toBe('ready');
    await openFolder(user, 'home');
    setStatus('disconnected');
    expect(panelState()).toBe('disconnected');
    expect(screen.getByText('SFTP disconnected. Your files and edits are preserved.')).toBeInTheDocument();
    // the listing shown before stays until the next load
    expect(names()).toEqual(['alice', 'b.bin']);
    setStatus('connected');
    await waitFor(() => expect(panelState()).toBe('ready'));
    expect(backend.calls('sftp_open')).toHaveLength(2);
    await waitFor(() => expect(lists()).toEqual(['/', '/home', '/home']));
  });

  it('shows a failed open with its text and opens again on "Retry SFTP"', async () => {
    backend.handlers.set('sftp_open', () => {
      throw 'SFTP subsystem request failed: refused';
    });
    render(<SftpPanel tabId={TAB} />);
    const user = userEvent.setup();
    await user.click(screen.getByRole('button', { name: 'Connect SFTP' }));
    await screen.findByText('SFTP connection failed: SFTP subsystem request failed: refused');
    expect(panelState()).toBe('error');
    backend.handlers.set('sftp_open', () => 'token');
    await user.click(screen.getByRole('button', { name: 'Retry SFTP' }));
    await waitFor(() => expect(panelState()).toBe('ready'));
    await waitFor(() => expect(names()).toEqual(['etc', 'home', 'notes.txt']));
  });

  it('a loss found by the guard resets the browser, and "Retry SFTP" reopens it', async () => {
    const user = await connect();
    backend.handlers.set('sftp_list_dir', () => {
      throw 'read_dir failed: I/O: channel closed';
    });
    await user.click(screen.getByRole('button', { name: 'Refresh' }));
    await waitFor(() => expect(panelState()).toBe('disconnected'));
    // the failed action itself shows nothing
    expect(screen.queryByRole('alert')).not.toBeInTheDocument();
    backend.handlers.set('sftp_list_dir', () => [...tree['/']]);
    await user.click(screen.getByRole('button', { name: 'Retry SFTP' }));
    await waitFor(() => expect(panelState()).toBe('ready'));
  });

  it('a folder that vanished while disconnected falls back to / with a notice, once', async () => {
    const user = await connect();
    await openFolder(user, 'home');
    setStatus('disconnected');
    delete tree['/home'];
    setStatus('connected');
    await screen.findByText('Previous directory no longer exists. Showing /.');
    expect(names()).toEqual(['etc', 'home', 'notes.txt']);
    // a later load of a missing folder does not fall back
    tree['/'].push(dir('/', 'gone'));
    await user.click(screen.getByRole('button', { name: 'Refresh' }));
    await waitFor(() => expect(names()).toContain('gone'));
    await user.dblClick(row('gone'));
    await screen.findByText('Failed to load directory: SFTP_NOT_FOUND: No such file: /gone');
  });

  it('Close makes no call and a new connect starts at the folder shown before', async () => {
    const user = await connect();
    await openFolder(user, 'home');
    const before = backend.invoke.mock.calls.length;
    await user.click(screen.getByRole('button', { name: 'Close' }));
    expect(panelState()).toBe('closed');
    expect(backend.invoke.mock.calls.length).toBe(before);
    // not wanted any more: a reconnect of the terminal does not reopen it
    setStatus('disconnected');
    setStatus('connected');
    expect(backend.invoke.mock.calls.length).toBe(before);
    await user.click(screen.getByRole('button', { name: 'Connect SFTP' }));
    await waitFor(() => expect(names()).toEqual(['alice', 'b.bin']));
    expect(lists().at(-1)).toBe('/home');
  });

  it('drops a listing that answers after a reset', async () => {
    const user = await connect();
    const late = deferred<RemoteFileEntry[]>();
    backend.handlers.set('sftp_list_dir', () => late.promise);
    await user.dblClick(row('home'));
    setStatus('disconnected');
    late.resolve(tree['/home']);
    await act(async () => {
      await late.promise;
    });
    expect(screen.queryByText('alice')).not.toBeInTheDocument();
  });
});

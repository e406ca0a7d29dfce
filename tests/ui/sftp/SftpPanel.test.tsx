import { act, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { deferred, makeBackend } from '../vault/backendMock';

const backend = makeBackend();
vi.mock('../../../ui/app/shell', () => ({
  invoke: (cmd: string, args?: Record<string, unknown>) => backend.invoke(cmd, args),
  listen: vi.fn(async () => () => {}),
}));

// The editor and the transfers have their own tests; here only what the browser hands them.
vi.mock('../../../ui/sftp/editor/RemoteFileEditor', () => ({
  RemoteFileEditor: ({ filePath, connected, onClose }: { filePath: string; connected: boolean; onClose: () => void }) => (
    <button type="button" onClick={onClose}>{`editor ${filePath} ${connected ? 'connected' : 'offline'}`}</button>
  ),
}));
const stripProps: Array<Record<string, unknown>> = [];
vi.mock('../../../ui/sftp/transfers/TransferStrip', () => ({
  TransferStrip: (props: Record<string, unknown>) => {
    stripProps.push(props);
    return null;
  },
}));
const downloads: string[] = [];
const drops: string[] = [];
vi.mock('../../../ui/sftp/transfers/transferActions', () => ({
  uploadFromDialog: async () => {},
  uploadDroppedFiles: async (context: { currentPath: string }, files: File[]) => {
    drops.push(`${context.currentPath}: ${files.map((f) => f.name).join(',')}`);
  },
  downloadEntry: async (_context: unknown, entry: { path: string }) => {
    downloads.push(entry.path);
  },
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

function listTree(path: string) {
  const list = tree[path];
  if (!list) throw `SFTP_NOT_FOUND: No such file: ${path}`;
  return [...list];
}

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
  backend.handlers.set('sftp_list_dir', ({ path }) => listTree(path as string));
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

describe('SftpPanel actions', () => {
  it('renames inline: an invalid name sends nothing, a good one renames and reloads', async () => {
    const user = await connect();
    await user.click(within(row('notes.txt')).getByRole('button', { name: 'Rename' }));
    const input = screen.getByRole('textbox', { name: 'New name' });
    expect(input).toHaveValue('notes.txt');
    await user.clear(input);
    await user.type(input, 'x..y{Enter}');
    expect(screen.getByRole('alert')).toHaveTextContent('Invalid name: must not contain /, \\, .., or be empty');
    expect(backend.calls('sftp_rename')).toEqual([]);
    await user.clear(input);
    await user.type(input, ' todo.txt {Enter}');
    await waitFor(() => expect(backend.calls('sftp_rename')).toEqual([{ tabId: TAB, oldPath: '/notes.txt', newPath: '/todo.txt' }]));
    await waitFor(() => expect(screen.queryByRole('textbox', { name: 'New name' })).not.toBeInTheDocument());
    expect(lists()).toEqual(['/', '/']);
  });

  it('a refused rename shows the fixed text and keeps the input', async () => {
    backend.handlers.set('sftp_rename', () => {
      throw 'Rename failed: Permission denied: denied';
    });
    const user = await connect();
    await user.click(within(row('etc')).getByRole('button', { name: 'Rename' }));
    await user.type(screen.getByRole('textbox', { name: 'New name' }), '2{Enter}');
    expect(await screen.findByRole('alert')).toHaveTextContent(/^Rename failed×$/);
    expect(screen.getByRole('textbox', { name: 'New name' })).toHaveValue('etc2');
  });

  it('creates a folder in the current folder and reloads it', async () => {
    const user = await connect();
    await openFolder(user, 'home');
    await user.click(screen.getByRole('button', { name: 'New folder' }));
    const input = screen.getByPlaceholderText('New folder name');
    await user.type(input, 'a/b{Enter}');
    expect(screen.getByRole('alert')).toHaveTextContent('Invalid folder name: must not contain /, \\, .., or be empty');
    await user.clear(input);
    await user.type(input, 'new{Enter}');
    await waitFor(() => expect(backend.calls('sftp_mkdir')).toEqual([{ tabId: TAB, path: '/home/new' }]));
    await waitFor(() => expect(screen.queryByPlaceholderText('New folder name')).not.toBeInTheDocument());
    expect(lists()).toEqual(['/', '/home', '/home']);
  });

  it('deletes the selection one entry after another after the confirmation', async () => {
    const user = await connect();
    await user.click(row('etc'));
    fireEvent.click(row('notes.txt'), { shiftKey: true });
    expect(screen.getByText('3 items selected')).toBeInTheDocument();
    await user.click(within(document.querySelector('.sftp-status-bar') as HTMLElement).getByRole('button', { name: 'Delete' }));
    const bar = screen.getByRole('alertdialog', { name: 'Confirm delete' });
    expect(bar).toHaveTextContent('Delete 3 items?');
    await user.click(within(bar).getByRole('button', { name: 'Delete' }));
    await screen.findByText('Deleted 3 items');
    expect(backend.calls('sftp_delete').map((a) => a!.path)).toEqual(['/etc', '/home', '/notes.txt']);
    expect(screen.queryByRole('alertdialog')).not.toBeInTheDocument();
  });

  it('stops a delete at its first failure without reloading', async () => {
    backend.handlers.set('sftp_delete', ({ path }) => {
      if (path === '/home') throw 'Delete failed: Permission denied: denied';
      return null;
    });
    const user = await connect();
    await user.click(row('etc'));
    fireEvent.click(row('notes.txt'), { shiftKey: true });
    fireEvent.keyDown(screen.getByRole('listbox'), { key: 'Delete' });
    await user.click(within(screen.getByRole('alertdialog')).getByRole('button', { name: 'Delete' }));
    expect(await screen.findByRole('alert')).toHaveTextContent('Delete failed');
    expect(backend.calls('sftp_delete').map((a) => a!.path)).toEqual(['/etc', '/home']);
    expect(lists()).toEqual(['/']);
  });

  it('a cut of three with the second move failing moves the others, shows the failure and empties the clipboard', async () => {
    tree['/'] = [file('/', 'a'), file('/', 'b'), file('/', 'c')];
    tree['/etc'] = [];
    backend.handlers.set('sftp_move', ({ sourcePath }) => {
      if (sourcePath === '/b') throw 'Move failed: "b" already exists in the destination folder.';
      return null;
    });
    render(<SftpPanel tabId={TAB} />);
    const user = userEvent.setup();
    tree['/'].push(dir('/', 'etc'));
    await user.click(screen.getByRole('button', { name: 'Connect SFTP' }));
    await waitFor(() => expect(names()).toEqual(['etc', 'a', 'b', 'c']));
    const listbox = screen.getByRole('listbox');
    await user.click(row('a'));
    fireEvent.click(row('c'), { shiftKey: true });
    fireEvent.keyDown(listbox, { key: 'x', ctrlKey: true });
    expect(screen.getByText('3 cut')).toBeInTheDocument();
    expect(row('b')).toHaveClass('sftp-entry--cut');
    await openFolder(user, 'etc');
    fireEvent.keyDown(screen.getByRole('listbox'), { key: 'v', ctrlKey: true });
    await waitFor(() => expect(lists()).toEqual(['/', '/etc', '/etc']));
    expect(backend.calls('sftp_move')).toEqual(
      ['/a', '/b', '/c'].map((sourcePath) => ({ tabId: TAB, sourcePath, destDir: '/etc' })),
    );
    // the failure stays through the reload
    expect(screen.getByRole('alert')).toHaveTextContent('Paste failed: Move failed: "b" already exists in the destination folder.');
    expect(screen.queryByText('3 cut')).not.toBeInTheDocument();
  });

  it('a copied clipboard stays for further pastes', async () => {
    const user = await connect();
    await user.click(row('notes.txt'));
    fireEvent.keyDown(screen.getByRole('listbox'), { key: 'c', metaKey: true });
    await openFolder(user, 'home');
    fireEvent.contextMenu(screen.getByRole('listbox'));
    await user.click(screen.getByRole('menuitem', { name: /Paste/ }));
    await waitFor(() => expect(backend.calls('sftp_copy')).toEqual([{ tabId: TAB, sourcePath: '/notes.txt', destDir: '/home' }]));
    expect(screen.getByText('1 copied')).toBeInTheDocument();
  });

  it('opens folders, hands editable files to the editor and other files to the download', async () => {
    const user = await connect();
    downloads.length = 0;
    await user.dblClick(row('notes.txt'));
    await user.click(screen.getByRole('button', { name: 'editor /notes.txt connected' }));
    expect(screen.queryByText(/^editor/)).not.toBeInTheDocument();
    fireEvent.contextMenu(row('notes.txt'));
    await user.click(screen.getByRole('menuitem', { name: 'Edit' }));
    setStatus('disconnected');
    expect(screen.getByText('editor /notes.txt offline')).toBeInTheDocument();
    setStatus('connected');
    await screen.findByText('editor /notes.txt connected');
    await user.click(screen.getByText('editor /notes.txt connected'));
    fireEvent.contextMenu(row('home'));
    expect(screen.queryByRole('menuitem', { name: 'Edit' })).not.toBeInTheDocument();
    await user.keyboard('{Escape}');
    await openFolder(user, 'home');
    fireEvent.contextMenu(row('b.bin'));
    expect(screen.getAllByRole('menuitem').map((item) => item.textContent)).toEqual([
      'Download',
      'Rename',
      'CopyCmd+C',
      'CutCmd+X',
      'Delete',
    ]);
    await user.keyboard('{Escape}');
    expect(screen.queryByRole('menu')).not.toBeInTheDocument();
    await user.dblClick(row('b.bin'));
    await user.dblClick(row('alice'));
    expect(downloads).toEqual(['/home/b.bin']);
  });

  it('navigates back, up, to the root, by breadcrumb and by typed path', async () => {
    const user = await connect();
    await openFolder(user, 'home');
    await openFolder(user, 'alice');
    const crumbs = within(screen.getByRole('navigation', { name: 'Breadcrumbs' }));
    await user.click(crumbs.getByRole('button', { name: 'home' }));
    await waitFor(() => expect(names()).toEqual(['alice', 'b.bin']));
    await user.click(screen.getByRole('button', { name: 'Go back' }));
    await waitFor(() => expect(lists().at(-1)).toBe('/home/alice'));
    await user.click(screen.getByRole('button', { name: 'Go to parent folder' }));
    await waitFor(() => expect(lists().at(-1)).toBe('/home'));
    await user.click(screen.getByRole('button', { name: 'Go to root' }));
    await waitFor(() => expect(lists().at(-1)).toBe('/'));
    const display = document.querySelector('.sftp-path-display') as HTMLElement;
    expect(display).toHaveAttribute('title', '/\nClick to edit or paste a path');
    await user.click(display);
    // the input opens with the path selected, so typing replaces it
    expect(screen.getByRole('textbox', { name: 'Directory path' })).toHaveFocus();
    await user.keyboard("'etc//'{Enter}");
    await waitFor(() => expect(names()).toEqual(['hosts']));
    expect(lists()).toEqual(['/', '/home', '/home/alice', '/home', '/home/alice', '/home', '/', '/etc']);
    expect(screen.getByRole('button', { name: 'Go to root' })).toBeEnabled();
  });

  it('searches the visible panel on Ctrl+F only', async () => {
    const user = await connect();
    fireEvent.keyDown(document, { key: 'f', ctrlKey: true });
    const search = await screen.findByPlaceholderText('Search files...');
    await user.type(search, 'E');
    expect(names()).toEqual(['etc', 'home', 'notes.txt']);
    expect(screen.getByText('3 matches')).toBeInTheDocument();
    await user.type(search, 'T');
    expect(names()).toEqual(['etc']);
    expect(screen.getByText('1 match')).toBeInTheDocument();
    await user.type(search, 'x');
    expect(screen.getByText('No files match your search')).toBeInTheDocument();
    await user.keyboard('{Escape}');
    expect(screen.queryByPlaceholderText('Search files...')).not.toBeInTheDocument();
    expect(names()).toEqual(['etc', 'home', 'notes.txt']);
    // a hidden panel, or one in a collapsed right panel, does not answer
    const around = document.querySelector('.sftp-panel')!.parentElement as HTMLElement;
    around.style.width = '0px';
    fireEvent.keyDown(document, { key: 'f', ctrlKey: true });
    expect(screen.queryByPlaceholderText('Search files...')).not.toBeInTheDocument();
    around.style.width = '';
    around.hidden = true;
    fireEvent.keyDown(document, { key: 'f', ctrlKey: true });
    expect(screen.queryByPlaceholderText('Search files...')).not.toBeInTheDocument();
    around.hidden = false;
    fireEvent.keyDown(document, { key: 'f', metaKey: true });
    expect(await screen.findByPlaceholderText('Search files...')).toBeInTheDocument();
  });

  it('keys select, type ahead and open', async () => {
    const user = await connect();
    const listbox = screen.getByRole('listbox');
    listbox.focus();
    await user.keyboard('{ArrowDown}');
    expect(row('etc')).toHaveAttribute('aria-selected', 'true');
    await user.keyboard('{ArrowDown}{ArrowDown}{ArrowDown}');
    expect(row('notes.txt')).toHaveAttribute('aria-selected', 'true');
    await user.keyboard('h');
    expect(row('home')).toHaveAttribute('aria-selected', 'true');
    await user.keyboard('{Control>}a{/Control}');
    expect(screen.getByText('3 items selected')).toBeInTheDocument();
    await user.keyboard('h{Enter}');
    await waitFor(() => expect(names()).toEqual(['alice', 'b.bin']));
    // the new listing has the keyboard, as the old one had
    await waitFor(() => expect(screen.getByRole('listbox')).toHaveFocus());
    await user.keyboard('{ArrowUp}');
    expect(row('b.bin')).toHaveAttribute('aria-selected', 'true');
  });
});

describe('SftpPanel and the terminal folder', () => {
  function recordNavigations() {
    const seen: string[] = [];
    const listener = (event: Event) => seen.push((event as CustomEvent<{ path: string }>).detail.path);
    window.addEventListener('tarnowick:sftp-navigate', listener);
    return { seen, stop: () => window.removeEventListener('tarnowick:sftp-navigate', listener) };
  }

  it('tells the terminal of folders the user opens, not of reloads, reopens or followed folders', async () => {
    settingsStore.getState().updateSettings({ follow_terminal_from_sftp: true });
    const navigations = recordNavigations();
    const user = await connect();
    expect(navigations.seen).toEqual([]);
    await openFolder(user, 'home');
    expect(navigations.seen).toEqual(['/home']);
    await user.click(screen.getByRole('button', { name: 'Refresh' }));
    await user.click(within(row('b.bin')).getByRole('button', { name: 'Rename' }));
    await user.type(screen.getByRole('textbox', { name: 'New name' }), '2{Enter}');
    await waitFor(() => expect(backend.calls('sftp_rename')).toHaveLength(1));
    act(() => dispatchAppEvent('tarnowick:terminal-cwd', { tabId: TAB, path: '/etc' }));
    await waitFor(() => expect(names()).toEqual(['hosts']));
    setStatus('disconnected');
    setStatus('connected');
    await waitFor(() => expect(lists().at(-1)).toBe('/etc'));
    expect(navigations.seen).toEqual(['/home']);
    // the followed folder went into the history
    await user.click(screen.getByRole('button', { name: 'Go back' }));
    await waitFor(() => expect(names()).toEqual(['alice', 'b.bin']));
    navigations.stop();
  });

  it('never sends a folder whose name holds a control character', async () => {
    settingsStore.getState().updateSettings({ follow_terminal_from_sftp: true });
    const navigations = recordNavigations();
    const user = await connect();
    tree['/'].push(dir('/', 'evil\u0015rm -rf ~'));
    tree['/evil\u0015rm -rf ~'] = [];
    await user.click(screen.getByRole('button', { name: 'Refresh' }));
    await user.dblClick(row('evil\u0015rm -rf ~'));
    await screen.findByText('This folder is empty');
    expect(navigations.seen).toEqual([]);
    navigations.stop();
  });

  // Each folder in `slow` answers only when the test says so; the reports come while it loads.
  it.each([
    {
      what: "the user's navigation wins over a report that comes while it loads",
      slow: ['/home'],
      open: 'home',
      reports: ['/etc'],
      shown: ['alice', 'b.bin'],
      navigated: ['/home'],
    },
    {
      what: "a report held during the user's navigation is followed when that navigation fails",
      slow: ['/home'],
      open: 'home',
      fail: true,
      reports: ['/etc'],
      shown: ['hosts'],
      navigated: [],
    },
    {
      what: 'a report back to the shown folder wins over a followed folder still loading',
      slow: ['/etc'],
      reports: ['/etc', '/'],
      shown: ['etc', 'home', 'notes.txt'],
      navigated: [],
    },
  ])('$what', async ({ slow, open, fail, reports, shown, navigated }) => {
    settingsStore.getState().updateSettings({ follow_terminal_from_sftp: true });
    const navigations = recordNavigations();
    const user = await connect();
    const answers = new Map(slow.map((path) => [path, deferred<RemoteFileEntry[]>()]));
    backend.handlers.set('sftp_list_dir', ({ path }) => answers.get(path as string)?.promise ?? listTree(path as string));
    if (open) await user.dblClick(row(open));
    for (const path of reports) act(() => dispatchAppEvent('tarnowick:terminal-cwd', { tabId: TAB, path }));
    await act(async () => {
      for (const [path, answer] of answers) {
        if (fail) answer.reject(`SFTP_PERMISSION_DENIED: ${path}`);
        else answer.resolve([...tree[path]]);
      }
    });
    await waitFor(() => expect(names()).toEqual(shown));
    // nothing still loading takes the browser elsewhere afterwards
    await act(async () => {});
    expect(document.querySelector('.sftp-loading')).toBeNull();
    expect(names()).toEqual(shown);
    expect(navigations.seen).toEqual(navigated);
    navigations.stop();
  });

  it('ignores terminal folders of other tabs and the one already shown', async () => {
    await connect();
    act(() => dispatchAppEvent('tarnowick:terminal-cwd', { tabId: 'other', path: '/etc' }));
    act(() => dispatchAppEvent('tarnowick:terminal-cwd', { tabId: TAB, path: '/' }));
    act(() => dispatchAppEvent('tarnowick:terminal-cwd', { tabId: TAB, path: '' }));
    expect(lists()).toEqual(['/']);
  });
});

describe('SftpPanel and its transfer strip', () => {
  it('hands the strip the open session token, and a reset count that every reset raises', async () => {
    const user = await connect();
    const last = () => stripProps[stripProps.length - 1];
    expect(last()).toMatchObject({ tabId: TAB, sessionToken: 'token-1', sftpState: 'ready', currentPath: '/' });
    const before = last().resetCount as number;
    await openFolder(user, 'home');
    expect(last()).toMatchObject({ currentPath: '/home' });
    setStatus('disconnected');
    expect(last()).toMatchObject({ sessionToken: null, sftpState: 'disconnected' });
    expect(last().resetCount).toBe(before + 1);
    setStatus('connected');
    await waitFor(() => expect(last()).toMatchObject({ sessionToken: 'token-2', sftpState: 'ready' }));
    expect(last().resetCount).toBe(before + 2);
    // an upload that runs disables the toolbar's Upload
    act(() => (last().onUploadRunningChange as (running: boolean) => void)(true));
    expect(screen.getByRole('button', { name: 'Upload file' })).toBeDisabled();
    act(() => (last().onUploadRunningChange as (running: boolean) => void)(false));
    expect(screen.getByRole('button', { name: 'Upload file' })).toBeEnabled();
  });
});

describe('SftpPanel drops', () => {
  it('outlines the listing while files are dragged over it and hands a drop to the upload', async () => {
    drops.length = 0;
    const user = await connect();
    await openFolder(user, 'home');
    const listbox = screen.getByRole('listbox');
    fireEvent.dragOver(listbox);
    expect(listbox).toHaveClass('sftp-drop-active');
    expect(screen.getByText('Drop files to upload')).toBeInTheDocument();
    fireEvent.dragLeave(listbox);
    expect(listbox).not.toHaveClass('sftp-drop-active');
    fireEvent.dragOver(listbox);
    const files = [new File(['a'], 'a.txt'), new File(['b'], 'b.txt')];
    fireEvent.drop(listbox, { dataTransfer: { files } });
    expect(listbox).not.toHaveClass('sftp-drop-active');
    expect(drops).toEqual(['/home: a.txt,b.txt']);
    // while an upload runs a drop is ignored
    const strip = stripProps[stripProps.length - 1];
    act(() => (strip.onUploadRunningChange as (running: boolean) => void)(true));
    fireEvent.drop(listbox, { dataTransfer: { files } });
    expect(drops).toHaveLength(1);
  });

  it('a reset clears the drag-over outline', async () => {
    await connect();
    fireEvent.dragOver(screen.getByRole('listbox'));
    setStatus('disconnected');
    expect(screen.getByRole('listbox')).not.toHaveClass('sftp-drop-active');
  });
});

describe('SftpPanel state machine', () => {
  type Start = 'opening' | 'ready' | 'error' | 'disconnected';
  type Step = 'terminal drops' | 'guard reports a loss' | 'Close' | 'terminal comes back';

  async function reach(start: Start) {
    const pendingOpen = deferred<string>();
    if (start === 'opening') backend.handlers.set('sftp_open', () => pendingOpen.promise);
    if (start === 'error')
      backend.handlers.set('sftp_open', () => {
        throw 'SFTP session init failed: bad version';
      });
    render(<SftpPanel tabId={TAB} />);
    fireEvent.click(screen.getByRole('button', { name: 'Connect SFTP' }));
    const settled = start === 'disconnected' ? 'ready' : start;
    await waitFor(() => expect(panelState()).toBe(settled));
    if (start === 'disconnected') setStatus('disconnected');
    backend.handlers.set('sftp_open', () => 'token-again');
    return pendingOpen;
  }

  async function apply(step: Step) {
    if (step === 'terminal drops') setStatus('disconnected');
    else if (step === 'guard reports a loss') act(() => dispatchAppEvent('tarnowick:sftp-disconnected', { tabId: TAB }));
    else if (step === 'Close') fireEvent.click(screen.getByRole('button', { name: 'Close' }));
    else {
      setStatus('disconnected');
      setStatus('connected');
    }
  }

  it.each<[Start, Step, string]>([
    ['opening', 'terminal drops', 'disconnected'],
    ['opening', 'guard reports a loss', 'disconnected'],
    ['opening', 'Close', 'closed'],
    ['opening', 'terminal comes back', 'ready'],
    ['ready', 'terminal drops', 'disconnected'],
    ['ready', 'guard reports a loss', 'disconnected'],
    ['ready', 'Close', 'closed'],
    ['ready', 'terminal comes back', 'ready'],
    ['error', 'terminal drops', 'disconnected'],
    ['error', 'guard reports a loss', 'disconnected'],
    ['error', 'Close', 'closed'],
    ['error', 'terminal comes back', 'ready'],
    ['disconnected', 'guard reports a loss', 'disconnected'],
    ['disconnected', 'Close', 'closed'],
    ['disconnected', 'terminal comes back', 'ready'],
  ])('%s, then %s: %s', async (start, step, expected) => {
    const pendingOpen = await reach(start);
    await apply(step);
    // an open still answering from before the step changes nothing
    pendingOpen.resolve('late-token');
    await waitFor(() => expect(panelState()).toBe(expected));
    await act(async () => {
      await Promise.resolve();
    });
    expect(panelState()).toBe(expected);
    expect(document.querySelector('.sftp-panel--closed') !== null).toBe(expected === 'closed');
  });

  it('an open that answers after the browser was closed leaves it closed and lists nothing', async () => {
    const pendingOpen = await reach('opening');
    fireEvent.click(screen.getByRole('button', { name: 'Close' }));
    pendingOpen.resolve('late-token');
    await act(async () => {
      await pendingOpen.promise;
    });
    expect(panelState()).toBe('closed');
    expect(lists()).toEqual([]);
  });
});

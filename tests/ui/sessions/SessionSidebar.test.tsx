import { act, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { beforeEach, describe, expect, it, vi } from 'vitest';

const invoke = vi.fn();
vi.mock('../../../ui/app/shell', () => ({ invoke: (...a: unknown[]) => invoke(...a), open: vi.fn() }));

import { dataStore } from '../../../ui/app/stores/dataStore';
import { tabStore } from '../../../ui/app/stores/tabStore';
import type { Folder, Session } from '../../../ui/app/records';
import { SessionSidebar } from '../../../ui/sessions/SessionSidebar';

const session = (id: string, extra: Partial<Session> = {}): Session => ({
  id,
  name: `Server ${id}`,
  host: `${id}.example.com`,
  port: 22,
  username: 'root',
  auth_method: { type: 'Password' },
  folder_id: null,
  sort_order: 0,
  ...extra,
});
const folder = (id: string, extra: Partial<Folder> = {}): Folder => ({
  id,
  name: `Folder ${id}`,
  parent_id: null,
  color: '',
  sort_order: 0,
  ...extra,
});

let data: { sessions: Session[]; folders: Folder[] };
let statuses: Record<string, boolean>;

function useData(sessions: Session[], folders: Folder[] = []) {
  data = { sessions, folders };
  dataStore.setState({ sessions, folders, searchQuery: '' });
}

beforeEach(() => {
  statuses = {};
  invoke.mockReset();
  invoke.mockImplementation(async (cmd: string, args: Record<string, unknown>) => {
    switch (cmd) {
      case 'get_all_data':
        return structuredClone(data);
      case 'get_credential_statuses':
        return statuses;
      case 'save_session_cmd': {
        const saved = args.session as Session;
        data.sessions = data.sessions.map((s) => (s.id === saved.id ? saved : s));
        return null;
      }
      default:
        return null;
    }
  });
  tabStore.setState({ tabs: [], activeTabId: null });
  useData([]);
});

const calls = (name: string) => invoke.mock.calls.filter(([cmd]) => cmd === name).map(([, args]) => args);
const row = (id: string) => screen.getByTestId(id);
const menu = () => screen.getByRole('menu');
const menuLabels = () => within(menu()).getAllByRole('menuitem').map((b) => b.textContent);

function dataTransfer() {
  const store: Record<string, string> = {};
  return {
    effectAllowed: '',
    dropEffect: '',
    setData: (k: string, v: string) => (store[k] = v),
    getData: (k: string) => store[k] ?? '',
  };
}

function drag(from: HTMLElement, to: HTMLElement) {
  const dt = dataTransfer();
  fireEvent.dragStart(from, { dataTransfer: dt });
  fireEvent.dragOver(to, { dataTransfer: dt });
  fireEvent.drop(to, { dataTransfer: dt });
  fireEvent.dragEnd(from, { dataTransfer: dt });
}

describe('SessionSidebar', () => {
  it('with an empty store shows the footer and opens the empty menu on the content area', async () => {
    render(<SessionSidebar />);
    expect(screen.getByRole('button', { name: '+ Add Server' })).toBeInTheDocument();
    fireEvent.contextMenu(screen.getByTestId('sidebar-content'), { clientX: 30, clientY: 40 });
    expect(menuLabels()).toEqual([
      'New Folder',
      'New Session',
      'Import Sessions',
      'Export as CSV',
      'Export with Passwords (.tarnowick)',
    ]);
    expect(menu()).toHaveStyle({ left: '30px', top: '40px' });
    fireEvent.click(document.body);
    expect(screen.queryByRole('menu')).toBeNull();
  });

  it('search WEB finds a host with web, keeps empty folders shown and expanded, then restores them', async () => {
    useData(
      [session('web', { host: 'web01.lan' }), session('db'), session('inner', { folder_id: 'f1' })],
      [folder('f1'), folder('f2')],
    );
    const user = userEvent.setup();
    render(<SessionSidebar />);
    expect(screen.queryByTestId('session-inner')).toBeNull();
    await user.type(screen.getByPlaceholderText('Search sessions...'), 'WEB');
    expect(screen.getByTestId('session-web')).toBeInTheDocument();
    expect(screen.queryByTestId('session-db')).toBeNull();
    expect(within(row('folder-f1')).getByText('▾')).toBeInTheDocument();
    expect(within(row('folder-f2')).getByText('▾')).toBeInTheDocument();
    await user.clear(screen.getByPlaceholderText('Search sessions...'));
    expect(within(row('folder-f1')).getByText('▸')).toBeInTheDocument();
    expect(screen.queryByTestId('session-inner')).toBeNull();
  });

  it('shows the credential icon of each kind', async () => {
    statuses = { saved: true };
    useData([
      session('key', { auth_method: { type: 'PrivateKey', path: '~/.ssh/k' } }),
      session('saved'),
      session('unset'),
    ]);
    render(<SessionSidebar />);
    await waitFor(() => expect(within(row('session-saved')).getByTitle('Password saved')).toBeInTheDocument());
    expect(within(row('session-key')).getByTitle('Key authentication')).toBeInTheDocument();
    expect(within(row('session-unset')).getByTitle('Password not set')).toBeInTheDocument();
  });

  it('dragging the first of three sessions onto the third saves the order 2, 3, 1', async () => {
    useData([session('1'), session('2', { sort_order: 1 }), session('3', { sort_order: 2 })]);
    render(<SessionSidebar />);
    drag(row('session-1'), row('session-3'));
    await waitFor(() => expect(calls('save_session_cmd')).toHaveLength(3));
    expect(calls('save_session_cmd').map((a) => [(a as { session: Session }).session.id, (a as { session: Session }).session.sort_order, (a as { password: unknown }).password])).toEqual([
      ['2', 0, null],
      ['3', 1, null],
      ['1', 2, null],
    ]);
  });

  it('dragging a session onto a folder moves it in; a folder onto a session changes nothing', async () => {
    useData([session('1'), session('2')], [folder('f1')]);
    render(<SessionSidebar />);
    drag(row('folder-f1'), row('session-2'));
    drag(row('session-1'), row('folder-f1'));
    await waitFor(() => expect(calls('save_session_cmd')).toHaveLength(1));
    expect(calls('save_session_cmd')[0]).toEqual({ session: { ...session('1'), folder_id: 'f1' }, password: null });
  });

  it('double click opens a tab for the session, twice gives two tabs', () => {
    useData([session('1')]);
    render(<SessionSidebar />);
    fireEvent.doubleClick(row('session-1'));
    fireEvent.doubleClick(row('session-1'));
    expect(tabStore.getState().tabs.map((t) => t.session_id)).toEqual(['1', '1']);
  });

  it('a selected folder hides Move and Delete; Escape closes the menu and clears the selection', async () => {
    useData([session('1'), session('2')], [folder('f1')]);
    const user = userEvent.setup();
    render(<SessionSidebar />);
    fireEvent.contextMenu(row('session-1'));
    await user.click(within(menu()).getByText('Select'));
    expect(screen.getByText('1 session selected')).toBeInTheDocument();
    expect(screen.getByTitle('Move to Folder')).toBeInTheDocument();
    fireEvent.contextMenu(row('folder-f1'));
    await user.click(within(menu()).getByText('Select'));
    expect(screen.getByText('1 folder + 1 session selected')).toBeInTheDocument();
    expect(screen.queryByTitle('Move to Folder')).toBeNull();
    expect(screen.queryByTitle('Delete selected')).toBeNull();
    fireEvent.contextMenu(row('session-1'));
    expect(menuLabels()).toEqual([
      'Select All',
      'Deselect All',
      'Export 1 folder + 1 session as CSV',
      'Export 1 folder + 1 session with Passwords (.tarnowick)',
    ]);
    fireEvent.keyDown(document, { key: 'Escape' });
    expect(screen.queryByRole('menu')).toBeNull();
    expect(screen.queryByText(/selected$/)).toBeNull();
  });

  it.each([
    ['Keep sessions (move to root)', false],
    ['Delete sessions too', true],
  ])('Delete Folder: %s sends deleteSessions %s', async (choice, flag) => {
    useData([], [folder('f1')]);
    const user = userEvent.setup();
    render(<SessionSidebar />);
    fireEvent.contextMenu(row('folder-f1'));
    await user.click(within(menu()).getByText('Delete'));
    await user.click(screen.getByRole('button', { name: choice }));
    if (flag) {
      expect(screen.getByRole('dialog', { name: 'Delete Folder & Sessions' })).toHaveTextContent(
        'This will permanently delete all sessions in "Folder f1". Continue?',
      );
      await user.click(within(screen.getByRole('dialog', { name: 'Delete Folder & Sessions' })).getByRole('button', { name: 'Delete' }));
    }
    await waitFor(() => expect(calls('delete_folder_cmd')).toEqual([{ id: 'f1', deleteSessions: flag }]));
    await waitFor(() => expect(screen.queryByRole('dialog')).toBeNull());
  });

  it('a multi-delete whose second call fails stops there, skips the reload and keeps the selection', async () => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    useData([session('1'), session('2'), session('3')]);
    const base = invoke.getMockImplementation()!;
    invoke.mockImplementation(async (cmd: string, args: Record<string, unknown>) => {
      if (cmd === 'delete_session_cmd' && args.id === '2') throw 'vault is locked';
      return base(cmd, args);
    });
    const user = userEvent.setup();
    render(<SessionSidebar />);
    for (const id of ['1', '2', '3']) {
      fireEvent.contextMenu(row(`session-${id}`));
      await user.click(within(menu()).getByText('Select'));
    }
    await user.click(screen.getByTitle('Delete selected'));
    expect(screen.getByRole('dialog')).toHaveTextContent('Delete 3 selected sessions?');
    const loadsBefore = calls('get_all_data').length;
    await user.click(within(screen.getByRole('dialog')).getByRole('button', { name: 'Delete' }));
    await waitFor(() => expect(console.error).toHaveBeenCalledWith('Failed to delete sessions:', 'vault is locked'));
    expect(calls('delete_session_cmd')).toEqual([{ id: '1' }, { id: '2' }]);
    expect(calls('get_all_data').length).toBe(loadsBefore);
    expect(screen.getByText('3 sessions selected')).toBeInTheDocument();
  });

  it('a single delete asks with the session name and reloads', async () => {
    useData([session('1')]);
    const user = userEvent.setup();
    render(<SessionSidebar />);
    fireEvent.contextMenu(row('session-1'));
    await user.click(within(menu()).getByText('Delete'));
    const dialog = screen.getByRole('dialog', { name: 'Delete Session' });
    expect(dialog).toHaveTextContent('Delete session "Server 1"?');
    await user.click(within(dialog).getByRole('button', { name: 'Delete' }));
    await waitFor(() => expect(calls('get_all_data').length).toBeGreaterThan(0));
    expect(calls('delete_session_cmd')).toEqual([{ id: '1' }]);
  });

  it('moves the selected sessions one by one, then clears the selection', async () => {
    useData([session('1'), session('2')], [folder('f1')]);
    const user = userEvent.setup();
    render(<SessionSidebar />);
    for (const id of ['2', '1']) {
      fireEvent.contextMenu(row(`session-${id}`));
      await user.click(within(menu()).getByText('Select'));
    }
    await user.click(screen.getByTitle('Move to Folder'));
    const dialog = screen.getByRole('dialog');
    expect(dialog).toHaveAccessibleName('Move 2 sessions to…');
    await user.click(within(dialog).getByText('Folder f1'));
    await waitFor(() => expect(screen.queryByRole('dialog')).toBeNull());
    expect(calls('save_session_cmd').map((a) => (a as { session: Session }).session.id)).toEqual(['2', '1']);
    expect(screen.queryByText(/selected$/)).toBeNull();
  });

  it('new password session shows the closed lock after saving', async () => {
    useData([]);
    invoke.mockImplementation(async (cmd: string, args: Record<string, unknown>) => {
      if (cmd === 'save_session_cmd') {
        const s = args.session as Session;
        data.sessions = [...data.sessions, s];
        statuses = { [s.id]: true };
        return null;
      }
      if (cmd === 'get_all_data') return structuredClone(data);
      if (cmd === 'get_credential_statuses') return statuses;
      return null;
    });
    const user = userEvent.setup();
    render(<SessionSidebar />);
    await user.click(screen.getByRole('button', { name: '+ Add Server' }));
    await user.type(screen.getByLabelText('Name'), 'New');
    await user.type(screen.getByLabelText('Host'), 'new.lan');
    await act(async () => {
      await user.click(screen.getByRole('button', { name: 'Create' }));
    });
    await waitFor(() => expect(screen.getByTitle('Password saved')).toBeInTheDocument());
  });
});

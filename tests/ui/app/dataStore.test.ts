import { beforeEach, describe, expect, it, vi } from 'vitest';
import type { Folder, Session } from '../../../ui/app/records';

const invoke = vi.fn();
vi.mock('../../../ui/app/shell', () => ({ invoke: (...args: unknown[]) => invoke(...args), listen: vi.fn() }));

import { dataStore } from '../../../ui/app/stores/dataStore';

const session = (id: string, over: Partial<Session> = {}): Session => ({
  id,
  name: `name-${id}`,
  host: `${id}.example`,
  port: 22,
  username: 'root',
  auth_method: { type: 'Password' },
  folder_id: null,
  sort_order: 0,
  ...over,
});
const folder = (id: string, over: Partial<Folder> = {}): Folder => ({
  id,
  name: id,
  parent_id: null,
  color: '#8b949e',
  sort_order: 0,
  ...over,
});

const initial = dataStore.getState();
beforeEach(() => {
  invoke.mockReset();
  dataStore.setState(initial, true);
});

describe('dataStore loadData', () => {
  it('maps the back-end lists and fills missing ones', async () => {
    invoke.mockResolvedValueOnce({ sessions: [session('s')], folders: [folder('f')], saved_commands: [] });
    await dataStore.getState().loadData();
    expect(invoke).toHaveBeenCalledWith('get_all_data');
    const state = dataStore.getState();
    expect(state.sessions.map((s) => s.id)).toEqual(['s']);
    expect(state.folders.map((f) => f.id)).toEqual(['f']);
    expect(state.savedCommands).toEqual([]);
    expect(state.commandCategories).toEqual([]);
    expect(state.loaded).toBe(true);
  });

  it('keeps the lists and still counts as loaded when the back end fails', async () => {
    dataStore.setState({ sessions: [session('old')] });
    const error = vi.spyOn(console, 'error').mockImplementation(() => {});
    invoke.mockRejectedValueOnce('vault is locked');
    await dataStore.getState().loadData();
    expect(dataStore.getState().sessions.map((s) => s.id)).toEqual(['old']);
    expect(dataStore.getState().loaded).toBe(true);
    expect(error).toHaveBeenCalledWith('Failed to load data:', 'vault is locked');
  });
});

describe('dataStore changes', () => {
  it('reloads after a successful save', async () => {
    invoke.mockResolvedValueOnce(null).mockResolvedValueOnce({ sessions: [session('s')], folders: [] });
    await dataStore.getState().saveSession(session('s'), 'pw');
    expect(invoke.mock.calls).toEqual([
      ['save_session_cmd', { session: session('s'), password: 'pw' }],
      ['get_all_data'],
    ]);
    expect(dataStore.getState().sessions).toHaveLength(1);
  });

  it('passes a failure to the caller as the back end wrote it and does not reload', async () => {
    invoke.mockRejectedValueOnce('vault is locked');
    await expect(dataStore.getState().deleteFolder('f', true)).rejects.toBe('vault is locked');
    expect(invoke.mock.calls).toEqual([['delete_folder_cmd', { id: 'f', deleteSessions: true }]]);
  });

  it('reorders one save after the other, then reloads once', async () => {
    dataStore.setState({ sessions: [session('a'), session('b', { sort_order: 5 }), session('c')] });
    let running = 0;
    let overlapped = false;
    const calls: unknown[][] = [];
    invoke.mockImplementation(async (...args: unknown[]) => {
      calls.push(args);
      if (args[0] === 'get_all_data') return { sessions: [], folders: [] };
      running++;
      if (running > 1) overlapped = true;
      await new Promise((resolve) => setTimeout(resolve, 5));
      running--;
      return null;
    });
    await dataStore.getState().reorderSessions(null, ['c', 'gone', 'a', 'b']);
    expect(overlapped).toBe(false);
    expect(calls).toEqual([
      ['save_session_cmd', { session: session('c', { sort_order: 0 }), password: null }],
      ['save_session_cmd', { session: session('a', { sort_order: 2 }), password: null }],
      ['save_session_cmd', { session: session('b', { sort_order: 3 }), password: null }],
      ['get_all_data'],
    ]);
  });

  it('reorders folders through save_folder_cmd', async () => {
    dataStore.setState({ folders: [folder('x'), folder('y')] });
    invoke.mockImplementation(async (cmd: string) => (cmd === 'get_all_data' ? { sessions: [], folders: [] } : null));
    await dataStore.getState().reorderFolders(undefined, ['y', 'x']);
    expect(invoke.mock.calls.map((c) => c[0])).toEqual(['save_folder_cmd', 'save_folder_cmd', 'get_all_data']);
    expect(invoke.mock.calls[0][1]).toEqual({ folder: folder('y', { sort_order: 0 }) });
  });
});

describe('dataStore queries', () => {
  beforeEach(() => {
    dataStore.setState({
      sessions: [
        session('1', { name: 'WebServer', sort_order: 2, folder_id: 'f' }),
        session('2', { name: 'db', host: 'DB.internal', sort_order: 1, folder_id: 'f' }),
        session('3', { name: 'other', username: 'Admin' }),
      ],
      folders: [folder('f2', { parent_id: 'f', sort_order: 1 }), folder('f1', { parent_id: 'f', sort_order: 0 }), folder('f')],
    });
  });

  it.each([
    ['WEB', ['1']],
    ['db.INT', ['2']],
    ['admin', ['3']],
    ['   ', ['1', '2', '3']],
    ['', ['1', '2', '3']],
    [' web', []],
  ])('search %j finds %j', (query, ids) => {
    dataStore.getState().setSearchQuery(query);
    expect(dataStore.getState().getFilteredSessions().map((s) => s.id)).toEqual(ids);
  });

  it('lists a folder by sort order', () => {
    expect(dataStore.getState().getSessionsInFolder('f').map((s) => s.id)).toEqual(['2', '1']);
    expect(dataStore.getState().getSessionsInFolder(null).map((s) => s.id)).toEqual(['3']);
    expect(dataStore.getState().getSubfolders('f').map((f) => f.id)).toEqual(['f1', 'f2']);
    expect(dataStore.getState().getSubfolders(null).map((f) => f.id)).toEqual(['f']);
  });
});

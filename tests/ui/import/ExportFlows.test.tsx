// The exports and the import dialog as the sidebar offers them.
import { act, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { beforeEach, describe, expect, it, vi } from 'vitest';
import { deferred } from '../deferred';

const invoke = vi.fn();
const save = vi.fn();
const writeTextFile = vi.fn();
const open = vi.fn();
vi.mock('../../../ui/app/shell', async (importOriginal) => ({
  ...(await importOriginal<typeof import('../../../ui/app/shell')>()),
  invoke: (...a: unknown[]) => invoke(...a),
  save: (...a: unknown[]) => save(...a),
  writeTextFile: (...a: unknown[]) => writeTextFile(...a),
  open: (...a: unknown[]) => open(...a),
  listen: async () => () => {},
}));

import type { Folder, Session } from '../../../ui/app/records';
import { dataStore } from '../../../ui/app/stores/dataStore';
import { dispatchAppEvent } from '../../../ui/app/windowEvents';
import { SessionSidebar } from '../../../ui/sessions/SessionSidebar';
import { candidate, folder, session } from './records';

let data: { sessions: Session[]; folders: Folder[] };
const EXPORT_TEXT = '{\n  "salt": "…"\n}';

function useData(sessions: Session[], folders: Folder[] = []) {
  data = { sessions, folders };
  dataStore.setState({ sessions, folders, searchQuery: '' });
}

beforeEach(() => {
  invoke.mockReset();
  save.mockReset();
  writeTextFile.mockReset();
  writeTextFile.mockResolvedValue(null);
  invoke.mockImplementation(async (cmd: string) => {
    if (cmd === 'get_all_data') return structuredClone(data);
    if (cmd === 'get_credential_statuses') return {};
    if (cmd === 'export_native_cmd') return EXPORT_TEXT;
    return null;
  });
  // root a; f1 > f2; b in f1, c in f2; d in the separate f3
  useData(
    [
      session('a'),
      session('b', { folder_id: 'f1', name: 'b, the "second"' }),
      session('c', { folder_id: 'f2', auth_method: { type: 'PrivateKey', path: '~/.ssh/id_ed25519' } }),
      session('d', { folder_id: 'f3' }),
    ],
    [folder('f1', { name: 'Prod' }), folder('f2', { parent_id: 'f1', name: 'Web' }), folder('f3', { name: 'a/b: c' })],
  );
});

const calls = (name: string) => invoke.mock.calls.filter(([cmd]) => cmd === name).map(([, args]) => args);
const menuItem = (label: string) => within(screen.getByRole('menu')).getByRole('menuitem', { name: label });
const selectionBar = () => screen.queryByText(/selected$/);

type User = ReturnType<typeof userEvent.setup>;

/** Opens the context menu of a row (or of the tree area) and chooses one entry. */
async function fromMenu(user: User, testId: string, label: string) {
  fireEvent.contextMenu(screen.getByTestId(testId));
  await user.click(menuItem(label));
}

const select = (user: User, testId: string) => fromMenu(user, testId, 'Select');

async function typePassword(user: User, password: string, confirmation = password) {
  const prompt = await screen.findByRole('dialog', { name: 'Export Password' });
  await user.type(within(prompt).getByLabelText('Password'), password);
  await user.type(within(prompt).getByLabelText('Confirm Password'), confirmation);
  await user.click(within(prompt).getByRole('button', { name: 'Export' }));
  return prompt;
}

describe('CSV export', () => {
  it('of everything from the export button writes the CSV where the user picked', async () => {
    save.mockResolvedValueOnce('/home/u/out.csv');
    const user = userEvent.setup();
    render(<SessionSidebar />);
    await user.click(screen.getByTitle('Export Sessions'));
    await user.click(menuItem('Export as CSV'));
    await waitFor(() => expect(writeTextFile).toHaveBeenCalledTimes(1));
    expect(save).toHaveBeenCalledWith({
      defaultPath: 'tarnowick-sessions.csv',
      filters: [{ name: 'CSV Files', extensions: ['csv'] }],
    });
    expect(writeTextFile).toHaveBeenCalledWith(
      '/home/u/out.csv',
      [
        'name,host,port,username,auth_type,key_path,folder',
        'srv-a,a.lan,22,root,password,,',
        '"b, the ""second""",b.lan,22,root,password,,Prod',
        'srv-c,c.lan,22,root,key,~/.ssh/id_ed25519,Web',
        'srv-d,d.lan,22,root,password,,a/b: c',
      ].join('\n'),
    );
  });

  it('of a folder takes its sub-folders too, each row naming its own folder', async () => {
    save.mockResolvedValueOnce('/home/u/prod.csv');
    const user = userEvent.setup();
    render(<SessionSidebar />);
    await fromMenu(user, 'folder-f1', 'Export Folder as CSV');
    await waitFor(() => expect(writeTextFile).toHaveBeenCalledTimes(1));
    expect(writeTextFile.mock.calls[0][1].split('\n').slice(1)).toEqual([
      '"b, the ""second""",b.lan,22,root,password,,Prod',
      'srv-c,c.lan,22,root,key,~/.ssh/id_ed25519,Web',
    ]);
  });

  it('of a folder with no session anywhere below it says so and opens no dialog', async () => {
    useData([session('a')], [folder('empty'), folder('sub', { parent_id: 'empty' })]);
    const user = userEvent.setup();
    render(<SessionSidebar />);
    await fromMenu(user, 'folder-empty', 'Export Folder as CSV');
    const alert = await screen.findByRole('alertdialog', { name: 'Export' });
    expect(alert).toHaveTextContent('No sessions to export.');
    expect(save).not.toHaveBeenCalled();
    await user.click(within(alert).getByRole('button', { name: 'OK' }));
    expect(screen.queryByRole('alertdialog')).toBeNull();
  });

  it('of the selection clears it only once the file is written; a cancelled dialog keeps it', async () => {
    const user = userEvent.setup();
    render(<SessionSidebar />);
    await select(user, 'folder-f3');
    await select(user, 'session-a');
    expect(selectionBar()).toHaveTextContent('1 folder + 1 session selected');

    save.mockResolvedValueOnce(null);
    await user.click(screen.getByTitle('Export selected'));
    await user.click(menuItem('Export 1 folder + 1 session as CSV'));
    await waitFor(() => expect(save).toHaveBeenCalledTimes(1));
    expect(writeTextFile).not.toHaveBeenCalled();
    expect(selectionBar()).not.toBeNull();

    const written = deferred<null>();
    writeTextFile.mockImplementationOnce(() => written.promise);
    save.mockResolvedValueOnce('/tmp/sel.csv');
    await user.click(screen.getByTitle('Export selected'));
    await user.click(menuItem('Export 1 folder + 1 session as CSV'));
    await waitFor(() => expect(writeTextFile).toHaveBeenCalledTimes(1));
    // data order, not selection order
    expect(writeTextFile.mock.calls[0][1].split('\n').slice(1)).toEqual([
      'srv-a,a.lan,22,root,password,,',
      'srv-d,d.lan,22,root,password,,a/b: c',
    ]);
    expect(selectionBar()).not.toBeNull();
    await act(async () => written.resolve(null));
    expect(selectionBar()).toBeNull();
  });

  it('a failed write is logged and shown, and keeps the selection', async () => {
    const logged = vi.spyOn(console, 'error').mockImplementation(() => {});
    save.mockResolvedValueOnce('/root/x.csv');
    writeTextFile.mockRejectedValueOnce('Permission denied');
    const user = userEvent.setup();
    render(<SessionSidebar />);
    await select(user, 'session-a');
    await fromMenu(user, 'session-a', 'Export 1 session as CSV');
    expect(await screen.findByRole('alertdialog')).toHaveTextContent('Permission denied');
    expect(logged).toHaveBeenCalledWith('Failed to export sessions:', 'Permission denied');
    expect(selectionBar()).not.toBeNull();
  });
});

describe('native export', () => {
  it('of everything asks for a password of at least 8 characters before the back end is called', async () => {
    save.mockResolvedValueOnce('/home/u/sessions.tarnowick');
    const user = userEvent.setup();
    render(<SessionSidebar />);
    await fromMenu(user, 'sidebar-content', 'Export with Passwords (.tarnowick)');
    const prompt = await typePassword(user, 'seven77');
    expect(within(prompt).getByRole('alert')).toHaveTextContent('Password must be at least 8 characters.');
    await user.clear(within(prompt).getByLabelText('Password'));
    await user.clear(within(prompt).getByLabelText('Confirm Password'));
    await typePassword(user, 'eight888', 'eight889');
    expect(within(prompt).getByRole('alert')).toHaveTextContent('Passwords do not match.');
    expect(calls('export_native_cmd')).toEqual([]);
    await user.clear(within(prompt).getByLabelText('Password'));
    await user.clear(within(prompt).getByLabelText('Confirm Password'));
    await typePassword(user, 'eight888');
    await waitFor(() => expect(writeTextFile).toHaveBeenCalledWith('/home/u/sessions.tarnowick', EXPORT_TEXT));
    expect(screen.queryByRole('dialog', { name: 'Export Password' })).toBeNull();
    expect(calls('export_native_cmd')).toEqual([{ exportPassword: 'eight888' }]);
    expect(save).toHaveBeenCalledWith({
      defaultPath: 'sessions.tarnowick',
      filters: [{ name: 'Tarnowick Export', extensions: ['tarnowick'] }],
    });
  });

  it('of a folder sends only its id, proposes its cleaned name and keeps the selection', async () => {
    save.mockResolvedValueOnce('/tmp/f.tarnowick');
    const user = userEvent.setup();
    render(<SessionSidebar />);
    await select(user, 'session-a');
    await fromMenu(user, 'folder-f3', 'Export Folder with Passwords (.tarnowick)');
    await typePassword(user, 'password1');
    await waitFor(() => expect(writeTextFile).toHaveBeenCalledTimes(1));
    expect(calls('export_native_cmd')).toEqual([{ exportPassword: 'password1', folderIds: ['f3'] }]);
    expect(save.mock.calls[0][0].defaultPath).toBe('a_b_ c.tarnowick');
    expect(selectionBar()).not.toBeNull();
  });

  it('of the selection sends both lists, and clears it after writing', async () => {
    save.mockResolvedValueOnce('/tmp/sel.tarnowick');
    const user = userEvent.setup();
    render(<SessionSidebar />);
    await select(user, 'session-a');
    await user.click(screen.getByTitle('Export selected'));
    await user.click(menuItem('Export 1 session with Passwords (.tarnowick)'));
    await typePassword(user, 'password1');
    await waitFor(() => expect(selectionBar()).toBeNull());
    expect(calls('export_native_cmd')).toEqual([{ exportPassword: 'password1', sessionIds: ['a'], folderIds: [] }]);
    expect(writeTextFile).toHaveBeenCalledWith('/tmp/sel.tarnowick', EXPORT_TEXT);
  });

  it('a cancelled save dialog drops the text silently and keeps the selection', async () => {
    save.mockResolvedValueOnce(null);
    const user = userEvent.setup();
    render(<SessionSidebar />);
    await select(user, 'session-a');
    await user.click(screen.getByTitle('Export selected'));
    await user.click(menuItem('Export 1 session with Passwords (.tarnowick)'));
    await typePassword(user, 'password1');
    await waitFor(() => expect(save).toHaveBeenCalledTimes(1));
    expect(writeTextFile).not.toHaveBeenCalled();
    expect(screen.queryByRole('alertdialog')).toBeNull();
    expect(selectionBar()).not.toBeNull();
  });

  it.each([
    ['the back end text', 'Store is locked. Enter master password first.', 'Store is locked. Enter master password first.'],
    ['the fallback for anything else', { code: 1 }, "Export failed. Make sure you've unlocked the app."],
  ])('a failed export shows %s', async (_what, failure, shown) => {
    invoke.mockImplementation(async (cmd: string) => {
      if (cmd === 'export_native_cmd') throw failure;
      return cmd === 'get_credential_statuses' ? {} : null;
    });
    const user = userEvent.setup();
    render(<SessionSidebar />);
    await user.click(screen.getByTitle('Export Sessions'));
    await user.click(menuItem('Export with Passwords (.tarnowick)'));
    await typePassword(user, 'password1');
    const alert = await screen.findByRole('alertdialog', { name: 'Export' });
    expect(alert).toHaveTextContent(shown);
    expect(save).not.toHaveBeenCalled();
    fireEvent.click(alert);
    expect(screen.getByRole('alertdialog')).toBeInTheDocument();
    fireEvent.click(alert.parentElement!);
    expect(screen.queryByRole('alertdialog')).toBeNull();
  });
});

describe('export menus', () => {
  const box = (top: number, height: number, left = 0) =>
    ({ top, bottom: top + height, left, right: left + 40, height, width: 40, x: left, y: top }) as DOMRect;

  // jsdom lays nothing out: the footer's button sits at the window's bottom edge (768 px)
  function layOut(button: string, buttonTop: number) {
    vi.spyOn(HTMLElement.prototype, 'getBoundingClientRect').mockImplementation(function (this: HTMLElement) {
      if (this.title === button) return box(buttonTop, 28, 100);
      if (this.getAttribute('role') === 'menu') return box(0, 80);
      return box(0, 0);
    });
  }

  it.each([
    ['the footer button, with room below', 'Export Sessions', 300, '100px', '332px'],
    ['the footer button at the bottom edge, above it instead', 'Export Sessions', 736, '100px', '652px'],
  ])('%s', async (_what, button, top, left, menuTop) => {
    layOut(button, top);
    const user = userEvent.setup();
    render(<SessionSidebar />);
    await user.click(screen.getByTitle(button));
    expect(screen.getByRole('menu')).toHaveStyle({ left, top: menuTop });
  });

  it.each([
    [400, '320px'],
    [50, '8px'],
  ])('the selection bar button at %i px opens the menu 80 px above it, at least 8 px from the top', async (top, menuTop) => {
    const user = userEvent.setup();
    render(<SessionSidebar />);
    await select(user, 'session-a');
    layOut('Export selected', top);
    await user.click(screen.getByTitle('Export selected'));
    expect(screen.getByRole('menu')).toHaveStyle({ left: '100px', top: menuTop });
  });
});

describe('import entries', () => {
  it.each([
    ['the footer button', (user: User) => user.click(screen.getByTitle('Import Sessions'))],
    [
      'the empty menu',
      async (user: User) => {
        fireEvent.contextMenu(screen.getByTestId('sidebar-content'));
        await user.click(menuItem('Import Sessions'));
      },
    ],
    ['the welcome screen event', async () => act(() => void dispatchAppEvent('tarnowick:open-import'))],
  ])('%s opens the import dialog, which Cancel hides', async (_what, openIt) => {
    const user = userEvent.setup();
    render(<SessionSidebar />);
    await openIt(user);
    const dialog = await screen.findByRole('dialog', { name: 'Import Sessions' });
    await user.click(within(dialog).getByRole('button', { name: 'Cancel' }));
    expect(screen.queryByRole('dialog', { name: 'Import Sessions' })).toBeNull();
  });

  it('a finished import reloads the data and the credential statuses and leaves the result shown', async () => {
    invoke.mockImplementation(async (cmd: string) => {
      if (cmd === 'get_all_data') return structuredClone(data);
      if (cmd === 'get_credential_statuses') return {};
      if (cmd === 'import_preview') return { candidates: [candidate('web')], format: 'SshConfig', warnings: [], source_file: 'config' };
      if (cmd === 'import_execute') return { imported: 1, folders_created: 0, skipped: 0, errors: [] };
      return null;
    });
    open.mockResolvedValueOnce('/home/u/.ssh/config');
    const user = userEvent.setup();
    render(<SessionSidebar />);
    await user.click(screen.getByTitle('Import Sessions'));
    await user.click(screen.getByRole('button', { name: 'Browse File...' }));
    await user.click(await screen.findByRole('button', { name: 'Import 1 session' }));
    await screen.findByRole('dialog', { name: 'Import Complete' });
    const before = invoke.mock.calls.findIndex(([cmd]) => cmd === 'import_execute');
    const after = invoke.mock.calls.slice(before + 1).map(([cmd]) => cmd);
    expect(after).toEqual(expect.arrayContaining(['get_all_data', 'get_credential_statuses']));
    await user.click(screen.getByRole('button', { name: 'Done' }));
    expect(screen.queryByRole('dialog', { name: 'Import Complete' })).toBeNull();
  });

  it('a right click inside the dialog opens no sidebar menu', async () => {
    const user = userEvent.setup();
    render(<SessionSidebar />);
    await user.click(screen.getByTitle('Import Sessions'));
    fireEvent.contextMenu(await screen.findByText('Or drag & drop any file here'));
    expect(screen.queryByRole('menu')).toBeNull();
  });
});

import { fireEvent, render, screen, waitFor } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { beforeEach, describe, expect, it, vi } from 'vitest';

const invoke = vi.fn();
const open = vi.fn();
vi.mock('../../../ui/app/shell', () => ({ invoke: (...a: unknown[]) => invoke(...a), open: (...a: unknown[]) => open(...a) }));

import { dataStore } from '../../../ui/app/stores/dataStore';
import { settingsStore } from '../../../ui/app/stores/settingsStore';
import type { Folder, Session } from '../../../ui/app/records';
import { SessionDialog } from '../../../ui/sessions/SessionDialog';
import { FolderDialog } from '../../../ui/sessions/FolderDialog';
import { MoveToFolderDialog } from '../../../ui/sessions/MoveToFolderDialog';

const folder = (id: string, extra: Partial<Folder> = {}): Folder => ({
  id,
  name: `Folder ${id}`,
  parent_id: null,
  color: '#3fb950',
  sort_order: 0,
  ...extra,
});
const existing: Session = {
  id: 's1',
  name: 'Web',
  host: 'web.example.com',
  port: 2222,
  username: 'deploy',
  auth_method: { type: 'Password' },
  folder_id: 'f1',
  sort_order: 5,
};
const keySession: Session = { ...existing, id: 'k1', auth_method: { type: 'PrivateKey', path: '~/.ssh/id_ed25519' } };

const savedCall = () => {
  const call = invoke.mock.calls.find(([cmd]) => cmd === 'save_session_cmd');
  return call ? (call[1] as { session: Session; password: string | null }) : undefined;
};

beforeEach(() => {
  invoke.mockReset();
  open.mockReset();
  invoke.mockImplementation(async (cmd: string) => (cmd === 'get_all_data' ? { sessions: [], folders: [] } : null));
  dataStore.setState({ folders: [folder('f1')], sessions: [] });
  settingsStore.getState().updateSettings({ default_port: 22, default_username: '' });
});

const fill = async (values: { name?: string; host?: string; port?: string; username?: string }) => {
  const user = userEvent.setup();
  for (const [label, value] of Object.entries({
    Name: values.name,
    Host: values.host,
    Port: values.port,
    Username: values.username,
  })) {
    if (value === undefined) continue;
    const input = screen.getByLabelText(label);
    await user.clear(input);
    if (value !== '') await user.type(input, value);
  }
  return user;
};

describe('SessionDialog validation', () => {
  it.each([
    [{ host: 'web 01' }, 'Host contains invalid characters.'],
    [{ host: 'web01;' }, 'Host contains invalid characters.'],
    [{ host: 'a|b' }, 'Host contains invalid characters.'],
    [{ host: 'a&b' }, 'Host contains invalid characters.'],
    [{ host: 'a`b' }, 'Host contains invalid characters.'],
    [{ port: '0' }, 'Port must be an integer between 1 and 65535.'],
    [{ port: '65536' }, 'Port must be an integer between 1 and 65535.'],
    [{ port: '22.5' }, 'Port must be an integer between 1 and 65535.'],
    [{ port: '' }, 'Port must be an integer between 1 and 65535.'],
    [{ username: '   ' }, 'Username must not be only whitespace.'],
  ])('%j is refused with %j and nothing is saved', async (values, message) => {
    render(<SessionDialog onClose={() => {}} />);
    const user = await fill({ name: 'Srv', host: 'srv.example.com', ...values });
    await user.click(screen.getByRole('button', { name: 'Create' }));
    expect(await screen.findByRole('alert')).toHaveTextContent(message);
    expect(savedCall()).toBeUndefined();
  });

  it('disables Create while the name or host is blank', async () => {
    render(<SessionDialog onClose={() => {}} />);
    const create = screen.getByRole('button', { name: 'Create' });
    expect(create).toBeDisabled();
    await fill({ name: 'Srv', host: '   ' });
    expect(create).toBeDisabled();
    await fill({ host: 'x' });
    expect(create).toBeEnabled();
  });

  it('keeps the port as typed text and stores trimmed host, root user, new id and sort_order 0', async () => {
    const onClose = vi.fn();
    render(<SessionDialog folderId="f1" onClose={onClose} />);
    const user = await fill({ name: '  Srv ', host: '  srv.example.com ', port: '' });
    expect(screen.getByLabelText('Port')).toHaveValue(null);
    await user.type(screen.getByLabelText('Port'), '2200');
    await user.click(screen.getByRole('button', { name: 'Create' }));
    await waitFor(() => expect(onClose).toHaveBeenCalled());
    const { session, password } = savedCall()!;
    expect(session).toMatchObject({
      name: 'Srv',
      host: 'srv.example.com',
      port: 2200,
      username: 'root',
      auth_method: { type: 'Password' },
      folder_id: 'f1',
      sort_order: 0,
    });
    expect(session.id).toMatch(/^[0-9a-f-]{36}$/);
    expect(password).toBe('');
    expect(invoke.mock.calls.map(([cmd]) => cmd)).toEqual(['save_session_cmd', 'get_all_data']);
  });

  it('starts a new session with the default port and user name', () => {
    settingsStore.getState().updateSettings({ default_port: 2022, default_username: 'admin' });
    render(<SessionDialog onClose={() => {}} />);
    expect(screen.getByLabelText('Port')).toHaveValue(2022);
    expect(screen.getByLabelText('Username')).toHaveValue('admin');
  });
});

describe('SessionDialog password to send', () => {
  it.each([
    ['edit, untouched', existing, async () => {}, null],
    [
      'edit, typed',
      existing,
      async (user: ReturnType<typeof userEvent.setup>) => user.type(screen.getByLabelText('Password'), 'pw'),
      'pw',
    ],
    [
      'edit, typed and emptied',
      existing,
      async (user: ReturnType<typeof userEvent.setup>) => {
        await user.type(screen.getByLabelText('Password'), 'p');
        await user.clear(screen.getByLabelText('Password'));
      },
      '',
    ],
    [
      'key session switched to password, untouched',
      keySession,
      async (user: ReturnType<typeof userEvent.setup>) => user.click(screen.getByRole('button', { name: 'Password' })),
      null,
    ],
    [
      'password session switched to key after typing',
      existing,
      async (user: ReturnType<typeof userEvent.setup>) => {
        await user.type(screen.getByLabelText('Password'), 'pw');
        await user.click(screen.getByRole('button', { name: 'Private Key' }));
        await user.type(screen.getByLabelText('Private Key Path'), '~/.ssh/id_rsa');
      },
      null,
    ],
  ] as const)('%s', async (_name, session, act, expected) => {
    const user = userEvent.setup();
    const onClose = vi.fn();
    render(<SessionDialog session={session} onClose={onClose} />);
    await act(user);
    await user.click(screen.getByRole('button', { name: 'Save' }));
    await waitFor(() => expect(onClose).toHaveBeenCalled());
    const call = savedCall()!;
    expect(call.password).toBe(expected);
    expect(call.session.id).toBe(session.id);
    expect(call.session.sort_order).toBe(5);
  });

  it('stores a key path with ~/ unchanged and fills it from Browse', async () => {
    const user = userEvent.setup();
    const onClose = vi.fn();
    open.mockResolvedValueOnce('/home/me/.ssh/other');
    render(<SessionDialog session={keySession} onClose={onClose} />);
    expect(screen.getByLabelText('Private Key Path')).toHaveValue('~/.ssh/id_ed25519');
    await user.click(screen.getByRole('button', { name: 'Browse' }));
    await waitFor(() => expect(screen.getByLabelText('Private Key Path')).toHaveValue('/home/me/.ssh/other'));
    await user.clear(screen.getByLabelText('Private Key Path'));
    await user.type(screen.getByLabelText('Private Key Path'), '~/.ssh/id_rsa');
    await user.click(screen.getByRole('button', { name: 'Save' }));
    await waitFor(() => expect(onClose).toHaveBeenCalled());
    expect(savedCall()!.session.auth_method).toEqual({ type: 'PrivateKey', path: '~/.ssh/id_rsa' });
  });

  it('shows a failed save and stays open', async () => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    invoke.mockImplementation(async (cmd: string) => {
      if (cmd === 'save_session_cmd') throw 'vault is locked';
      return null;
    });
    const user = userEvent.setup();
    const onClose = vi.fn();
    render(<SessionDialog session={existing} onClose={onClose} />);
    await user.click(screen.getByRole('button', { name: 'Save' }));
    expect(await screen.findByRole('alert')).toHaveTextContent('Failed to save session: vault is locked');
    expect(onClose).not.toHaveBeenCalled();
    expect(screen.getByRole('button', { name: 'Save' })).toBeEnabled();
  });

  it('closes on a press on the backdrop and on ×, not on Escape', async () => {
    const onClose = vi.fn();
    render(<SessionDialog onClose={onClose} />);
    fireEvent.keyDown(document, { key: 'Escape' });
    fireEvent.mouseDown(screen.getByRole('dialog'));
    expect(onClose).not.toHaveBeenCalled();
    fireEvent.mouseDown(screen.getByRole('dialog').parentElement!);
    expect(onClose).toHaveBeenCalledTimes(1);
    fireEvent.click(screen.getByRole('button', { name: 'Close' }));
    expect(onClose).toHaveBeenCalledTimes(2);
  });
});

describe('FolderDialog', () => {
  it('creates a folder under the given parent with the chosen colour and sort_order 0', async () => {
    const user = userEvent.setup();
    const onClose = vi.fn();
    render(<FolderDialog parentId="f1" onClose={onClose} />);
    expect(screen.getByRole('button', { name: 'Create' })).toBeDisabled();
    await user.type(screen.getByLabelText('Name'), ' Prod ');
    await user.click(screen.getByTitle('#a371f7'));
    await user.click(screen.getByRole('button', { name: 'Create' }));
    await waitFor(() => expect(onClose).toHaveBeenCalled());
    const call = invoke.mock.calls.find(([cmd]) => cmd === 'save_folder_cmd')![1] as { folder: Folder };
    expect(call.folder).toMatchObject({ name: 'Prod', parent_id: 'f1', color: '#a371f7', sort_order: 0 });
  });

  it('keeps the parent and an off-palette colour when renaming', async () => {
    const user = userEvent.setup();
    const onClose = vi.fn();
    const edited = folder('f9', { parent_id: 'f1', color: '#123456', sort_order: 3 });
    render(<FolderDialog folder={edited} parentId={null} onClose={onClose} />);
    expect(screen.queryAllByRole('button', { pressed: true })).toHaveLength(0);
    await user.clear(screen.getByLabelText('Name'));
    await user.type(screen.getByLabelText('Name'), 'Renamed');
    await user.click(screen.getByRole('button', { name: 'Save' }));
    await waitFor(() => expect(onClose).toHaveBeenCalled());
    const call = invoke.mock.calls.find(([cmd]) => cmd === 'save_folder_cmd')![1] as { folder: Folder };
    expect(call.folder).toEqual({ id: 'f9', name: 'Renamed', parent_id: 'f1', color: '#123456', sort_order: 3 });
  });
});

describe('MoveToFolderDialog', () => {
  beforeEach(() => {
    dataStore.setState({
      folders: [folder('b', { sort_order: 1 }), folder('a'), folder('child', { parent_id: 'a' })],
    });
  });

  it.each([
    [null, 'Root (no folder)'],
    ['child', 'Folder child'],
  ])('with current %j disables only that row', (current, label) => {
    const onSelect = vi.fn();
    render(<MoveToFolderDialog name="Web" currentFolderId={current} onSelect={onSelect} onClose={() => {}} />);
    const rows = screen.getAllByRole('button').filter((b) => b.classList.contains('folder-picker-item'));
    expect(rows.map((r) => r.textContent)).toEqual([
      current === null ? 'Root (no folder)Current' : 'Root (no folder)',
      'Folder a',
      current === 'child' ? 'Folder childCurrent' : 'Folder child',
      'Folder b',
    ]);
    const disabled = rows.filter((r) => (r as HTMLButtonElement).disabled);
    expect(disabled).toHaveLength(1);
    expect(disabled[0]).toHaveTextContent(label);
  });

  it('passes the chosen folder or null for the root and does not close itself', async () => {
    const user = userEvent.setup();
    const onSelect = vi.fn();
    const onClose = vi.fn();
    render(<MoveToFolderDialog name="2 sessions" currentFolderId="a" onSelect={onSelect} onClose={onClose} />);
    expect(screen.getByRole('dialog')).toHaveAccessibleName('Move 2 sessions to…');
    await user.click(screen.getByText('Folder child'));
    await user.click(screen.getByText('Root (no folder)'));
    expect(onSelect.mock.calls).toEqual([['child'], [null]]);
    expect(onClose).not.toHaveBeenCalled();
  });
});

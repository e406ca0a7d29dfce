import { fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { beforeEach, describe, expect, it, vi } from 'vitest';

const invoke = vi.fn();
const ask = vi.fn();
vi.mock('../../../ui/app/shell', () => ({
  invoke: (...a: unknown[]) => invoke(...a),
  ask: (...a: unknown[]) => ask(...a),
}));

import { dataStore } from '../../../ui/app/stores/dataStore';
import { tabStore } from '../../../ui/app/stores/tabStore';
import type { CommandCategory, SavedCommand, Session, TabStatus } from '../../../ui/app/records';
import { SavedCommandsPanel } from '../../../ui/sessions/SavedCommandsPanel';
import { registerTerminal } from '../../../ui/app/terminalFocus';

const me: Session = {
  id: 'me',
  name: 'Prod',
  host: 'prod.lan',
  port: 22,
  username: 'root',
  auth_method: { type: 'Password' },
  folder_id: null,
  sort_order: 0,
};
const cmd = (id: string, extra: Partial<SavedCommand> = {}): SavedCommand => ({
  id,
  command: `cmd-${id}`,
  description: `desc-${id}`,
  session_id: null,
  category: null,
  sort_order: 0,
  ...extra,
});

let data: { sessions: Session[]; folders: []; saved_commands: SavedCommand[]; command_categories: CommandCategory[] };

function setup(commands: SavedCommand[], categories: CommandCategory[] = [], status: TabStatus = 'connected') {
  data = { sessions: [me], folders: [], saved_commands: commands, command_categories: categories };
  dataStore.setState({ sessions: [me], savedCommands: commands, commandCategories: categories });
  tabStore.setState({
    tabs: [{ id: 't1', session_id: 'me', session_name: 'Prod', status, host: 'prod.lan', username: 'root' }],
    activeTabId: 't1',
  });
  render(<SavedCommandsPanel tabId="t1" />);
  return userEvent.setup();
}

beforeEach(() => {
  invoke.mockReset();
  ask.mockReset();
  invoke.mockImplementation(async (cmdName: string, args: Record<string, unknown>) => {
    if (cmdName === 'get_all_data') return structuredClone(data);
    if (cmdName === 'save_command_cmd') {
      const c = args.command as SavedCommand;
      data.saved_commands = [...data.saved_commands.filter((x) => x.id !== c.id), c];
    }
    if (cmdName === 'save_category_cmd') {
      const c = args.category as CommandCategory;
      data.command_categories = [...data.command_categories.filter((x) => x.id !== c.id), c];
    }
    return null;
  });
});

const calls = (name: string) => invoke.mock.calls.filter(([c]) => c === name).map(([, a]) => a);
const card = (text: string) => screen.getByText(text).closest('.commands-card') as HTMLElement;

describe('SavedCommandsPanel', () => {
  it('pastes ls -la as its six bytes in base64 and nothing else, then hands the keys to the terminal', async () => {
    const terminalInput = document.createElement('textarea');
    document.body.append(terminalInput);
    const unregister = registerTerminal('t1', terminalInput);
    try {
      const user = setup([cmd('1', { command: 'ls -la' })]);
      await user.click(within(card('ls -la')).getByRole('button', { name: 'Paste' }));
      await waitFor(() => expect(calls('ssh_write')).toEqual([{ tabId: 't1', data: 'bHMgLWxh' }]));
      expect(ask).not.toHaveBeenCalled();
      expect(await screen.findByText('Pasted!')).toBeInTheDocument();
      // Enter now runs the command rather than pressing Paste again
      expect(terminalInput).toHaveFocus();
    } finally {
      unregister();
      terminalInput.remove();
    }
  });

  it('pastes a command with line breaks as it stands', async () => {
    const user = setup([cmd('1', { command: 'cd /tmp\nls' })]);
    await user.click(within(card('desc-1')).getByRole('button', { name: 'Paste' }));
    await waitFor(() => expect(calls('ssh_write')).toEqual([{ tabId: 't1', data: 'Y2QgL3RtcApscw==' }]));
  });

  it('flashes Paste failed when the back end refuses', async () => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    invoke.mockImplementation(async (c: string) => {
      if (c === 'ssh_write') throw 'not connected';
      return null;
    });
    const user = setup([cmd('1', { command: 'ls' })]);
    await user.click(within(card('ls')).getByRole('button', { name: 'Paste' }));
    expect(await screen.findByText('Paste failed')).toBeInTheDocument();
    expect(console.error).toHaveBeenCalledWith('Failed to paste to terminal:', 'not connected');
  });

  it.each(['connecting', 'disconnected', 'error'] as const)('disables Paste while %s', (status) => {
    setup([cmd('1', { command: 'ls' })], [], status);
    const paste = within(card('ls')).getByRole('button', { name: 'Paste' });
    expect(paste).toBeDisabled();
    expect(paste).toHaveAttribute('title', 'Connect to a session first');
  });

  it('lists scopes as given and never shows other sessions’ commands', async () => {
    const user = setup([
      cmd('g', { command: 'global-cmd' }),
      cmd('m', { command: 'mine-cmd', session_id: 'me' }),
      cmd('o', { command: 'other-cmd', session_id: 'other' }),
    ]);
    const texts = () => Array.from(document.querySelectorAll('.commands-card-command')).map((c) => c.textContent);
    expect(texts()).toEqual(['global-cmd', 'mine-cmd']);
    await user.click(screen.getByRole('button', { name: 'Global' }));
    expect(texts()).toEqual(['global-cmd']);
    await user.click(screen.getByRole('button', { name: 'Prod' }));
    expect(texts()).toEqual(['mine-cmd']);
  });

  it('starts with only Uncategorized expanded and shows empty record groups with count 0', () => {
    setup([cmd('1', { category: 'Ops' }), cmd('2')], [{ id: 'c', name: 'Empty', sort_order: 0 }]);
    const headers = Array.from(document.querySelectorAll('.commands-category-header')).map((h) => h.textContent);
    expect(headers).toEqual(['Empty0', 'Ops1', 'Uncategorized1']);
    expect(Array.from(document.querySelectorAll('.commands-card-command')).map((c) => c.textContent)).toEqual(['cmd-2']);
  });

  it('saves a new command with trimmed fields and sort_order equal to the number of all commands', async () => {
    const user = setup([cmd('1'), cmd('2', { session_id: 'other' })]);
    await user.click(screen.getByRole('button', { name: 'Add' }));
    expect(screen.getByRole('button', { name: 'Add' })).toBeDisabled();
    await user.type(screen.getByPlaceholderText('Description (e.g., Restart nginx)'), ' Restart ');
    const text = screen.getByPlaceholderText('Command (e.g., sudo systemctl restart nginx)');
    await user.type(text, ' sudo systemctl{Enter}restart nginx ');
    await user.click(screen.getByRole('radio', { name: 'Prod' }));
    await user.click(screen.getByRole('button', { name: 'Save' }));
    await waitFor(() => expect(calls('save_command_cmd')).toHaveLength(1));
    const saved = (calls('save_command_cmd')[0] as { command: SavedCommand }).command;
    expect(saved).toMatchObject({
      command: 'sudo systemctl\nrestart nginx',
      description: 'Restart',
      session_id: 'me',
      category: null,
      sort_order: 2,
    });
  });

  it('renames a category by saving its commands first, then the category', async () => {
    const user = setup([cmd('1', { category: 'Old' }), cmd('2', { category: 'Other' })], [
      { id: 'c', name: 'Old', sort_order: 0 },
    ]);
    await user.click(screen.getByRole('button', { name: 'Categories' }));
    await user.click(screen.getByTitle('Rename'));
    const input = screen.getByDisplayValue('Old');
    await user.clear(input);
    await user.type(input, 'New{Enter}');
    await waitFor(() => expect(calls('save_category_cmd')).toHaveLength(1));
    expect(calls('save_command_cmd')).toEqual([{ command: { ...cmd('1'), category: 'New' } }]);
    expect(calls('save_category_cmd')).toEqual([{ category: { id: 'c', name: 'New', sort_order: 0 } }]);
    const order = invoke.mock.calls.map(([c]) => c).filter((c) => c.startsWith('save_'));
    expect(order).toEqual(['save_command_cmd', 'save_category_cmd']);
  });

  it('library: selects both last -20 rows, adds two commands and then marks both Saved', async () => {
    const user = setup([cmd('x')]);
    await user.click(screen.getByRole('button', { name: 'Presets' }));
    await user.type(screen.getByPlaceholderText('Search presets...'), 'last -20');
    for (const name of ['Logs & Monitoring', 'Security & Users']) await user.click(screen.getByText(name));
    const boxes = screen.getAllByRole('checkbox');
    expect(boxes).toHaveLength(2);
    for (const box of boxes) await user.click(box);
    expect(screen.getByText('2 selected')).toBeInTheDocument();
    await user.click(screen.getByRole('button', { name: 'Add 2 Commands' }));
    await waitFor(() => expect(screen.queryByText('Command Presets')).toBeNull());
    expect(calls('save_command_cmd').map((a) => {
      const c = (a as { command: SavedCommand }).command;
      return [c.command, c.category, c.sort_order, c.session_id];
    })).toEqual([
      ['last -20', 'Logs & Monitoring', 1, null],
      ['last -20', 'Security & Users', 2, null],
    ]);
    await user.click(screen.getByRole('button', { name: 'Presets' }));
    await user.type(screen.getByPlaceholderText('Search presets...'), 'last -20');
    for (const name of ['Logs & Monitoring', 'Security & Users']) await user.click(screen.getByText(name));
    expect(screen.getAllByText('Saved')).toHaveLength(2);
    for (const box of screen.getAllByRole('checkbox')) expect(box).toBeDisabled();
  });

  it('library: Select all counts Saved rows but adding skips them', async () => {
    const user = setup([cmd('x', { command: 'crontab -l' })]);
    await user.click(screen.getByRole('button', { name: 'Presets' }));
    const header = screen.getByText('Cron & Scheduling').closest('.commands-presets-category-header') as HTMLElement;
    await user.click(within(header).getByRole('button', { name: 'Select all' }));
    expect(within(header).getByRole('button', { name: 'Deselect all' })).toHaveClass('commands-presets-select-all--active');
    expect(screen.getByText('3 selected')).toBeInTheDocument();
    await user.click(screen.getByRole('button', { name: 'Add 3 Commands' }));
    await waitFor(() => expect(screen.queryByText('Command Presets')).toBeNull());
    expect(calls('save_command_cmd').map((a) => (a as { command: SavedCommand }).command.command)).toEqual([
      'crontab -e',
      'systemctl list-timers',
    ]);
  });

  it.each([
    ['Ops', 'Ops'],
    ['Uncategorized', null],
  ])('dragging a card onto the %s header saves category %j', async (groupName, expected) => {
    setup([cmd('1', { category: 'Web' }), cmd('2')], [{ id: 'c', name: 'Ops', sort_order: 0 }, { id: 'w', name: 'Web', sort_order: 1 }]);
    fireEvent.click(screen.getByText('Web'));
    const store: Record<string, string> = {};
    const dt = { setData: (k: string, v: string) => (store[k] = v), getData: (k: string) => store[k] ?? '' };
    const header = screen.getByText(groupName).closest('.commands-category-header') as HTMLElement;
    fireEvent.dragStart(card('desc-1'), { dataTransfer: dt });
    expect(card('desc-1')).toHaveClass('commands-card--dragging');
    fireEvent.dragOver(header, { dataTransfer: dt });
    expect(header).toHaveClass('commands-category-header--drop-target');
    fireEvent.drop(header, { dataTransfer: dt });
    await waitFor(() => expect(calls('save_command_cmd')).toEqual([{ command: { ...cmd('1'), category: expected } }]));
  });
});

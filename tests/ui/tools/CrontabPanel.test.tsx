import { fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { beforeEach, describe, expect, it, vi } from 'vitest';
import { makeBackend } from '../vault/backendMock';

const backend = makeBackend();
vi.mock('../../../ui/app/shell', () => ({
  invoke: (cmd: string, args?: Record<string, unknown>) => backend.invoke(cmd, args),
}));

import type { CrontabData } from '../../../ui/app/backendTypes';
import { CrontabPanel } from '../../../ui/tools/CrontabPanel';
import { comment, job } from './records';

const TABLE: CrontabData = {
  raw_text: 'MAILTO=root\n\n# 0 4 * * * /opt/off.sh\n*/5  * * * * /usr/bin/backup.sh  --quiet\n',
  entries: [
    comment('MAILTO=root'),
    job('# 0 4 * * * /opt/off.sh', '0 4 * * *', '/opt/off.sh', 'Every day at 4:00 AM', false),
    job('*/5  * * * * /usr/bin/backup.sh  --quiet', '*/5 * * * *', '/usr/bin/backup.sh  --quiet', 'Every 5 minutes'),
  ],
};

let listing: CrontabData;

beforeEach(() => {
  backend.invoke.mockClear();
  backend.handlers.clear();
  listing = structuredClone(TABLE);
  backend.handlers.set('crontab_list', () => structuredClone(listing));
  backend.handlers.set('crontab_save', () => null);
});

async function setup() {
  render(<CrontabPanel tabId="t1" />);
  await screen.findByText('Cron Jobs');
  return userEvent.setup();
}

const saves = () => backend.calls('crontab_save');
const card = (description: string) =>
  screen.getByText(description, { selector: '.cron-card-description' }).closest('.cron-card') as HTMLElement;
const described = (description: string) => screen.queryByText(description, { selector: '.cron-card-description' });
const view = (name: 'Cards' | 'Raw') => within(screen.getByRole('group', { name: 'View' })).getByRole('button', { name });
const saveButton = () => screen.getByRole('button', { name: 'Save' });

describe('CrontabPanel', () => {
  it('adds a first job for a user without a crontab and saves schedule, blank and command', async () => {
    listing = { entries: [], raw_text: '' };
    const user = await setup();
    expect(screen.getByText('No cron jobs configured')).toBeInTheDocument();
    await user.click(screen.getByRole('button', { name: 'Add your first cron job' }));
    const command = screen.getByPlaceholderText('/path/to/command --flags');
    await waitFor(() => expect(command).toHaveFocus());
    await user.type(command, 'backup.sh');
    listing = { entries: [job('0 * * * * backup.sh', '0 * * * *', 'backup.sh', 'Every hour')], raw_text: '0 * * * * backup.sh\n' };
    await user.click(saveButton());
    await waitFor(() => expect(saves()).toEqual([{ tabId: 't1', content: '0 * * * * backup.sh\n' }]));
    // reloaded after the save
    await waitFor(() => expect(backend.calls('crontab_list')).toHaveLength(2));
    expect(await screen.findByText('cron: 0 * * * *')).toBeInTheDocument();
    expect(saveButton()).toBeDisabled();
  });

  it('writes the cards back without blank lines, comments as loaded and a job switched on without "# "', async () => {
    const user = await setup();
    expect(screen.getByText('2', { selector: '.crontab-count' })).toBeInTheDocument();
    expect(saveButton()).toBeDisabled();
    await user.click(within(card('Every day at 4:00 AM')).getByRole('checkbox', { name: 'Enabled' }));
    await user.click(saveButton());
    await waitFor(() =>
      expect(saves()).toEqual([
        { tabId: 't1', content: 'MAILTO=root\n0 4 * * * /opt/off.sh\n*/5 * * * * /usr/bin/backup.sh  --quiet\n' },
      ]),
    );
  });

  it('keeps the working copy and the message when the server refuses the table', async () => {
    backend.handlers.set('crontab_save', () => {
      throw 'Command exited with status 1: "-":0: bad minute\nerrors in crontab file, can\'t install.';
    });
    const user = await setup();
    await user.click(within(card('Every 5 minutes')).getByRole('button', { name: 'Remove this entry' }));
    await user.click(saveButton());
    const banner = await screen.findByRole('alert');
    expect(banner).toHaveTextContent('Command exited with status 1: "-":0: bad minute');
    expect(described('Every 5 minutes')).not.toBeInTheDocument();
    expect(saveButton()).toBeEnabled();
    await user.click(within(banner).getByRole('button', { name: 'Dismiss' }));
    expect(screen.queryByRole('alert')).not.toBeInTheDocument();
  });

  it('sends the raw text as edited, and asks before switching back to cards drops it', async () => {
    const user = await setup();
    await user.click(view('Raw'));
    const raw = screen.getByRole('textbox', { name: 'Crontab text' });
    expect(raw).toHaveValue(TABLE.raw_text);
    fireEvent.change(raw, { target: { value: '@reboot /x\n\n\n' } });
    await user.click(view('Cards'));
    const prompt = screen.getByRole('dialog', { name: 'Discard unsaved changes?' });
    expect(prompt).toHaveTextContent(
      'You have unsaved changes in Raw mode. Switching to Cards view will discard them. Continue?',
    );
    expect(within(prompt).getByRole('button', { name: 'Continue' })).toHaveClass('btn-danger');
    await user.click(within(prompt).getByRole('button', { name: 'Cancel' }));
    expect(screen.getByRole('textbox', { name: 'Crontab text' })).toHaveValue('@reboot /x\n\n\n');
    await user.click(saveButton());
    await waitFor(() => expect(saves()).toEqual([{ tabId: 't1', content: '@reboot /x\n\n\n' }]));

    fireEvent.change(await screen.findByRole('textbox', { name: 'Crontab text' }), { target: { value: 'x' } });
    await user.click(view('Cards'));
    await user.click(screen.getByRole('button', { name: 'Continue' }));
    expect(await screen.findByText('Every 5 minutes', { selector: '.cron-card-description' })).toBeInTheDocument();
    expect(backend.calls('crontab_list')).toHaveLength(3);
  });

  it('shows edits of the cards in the Raw view', async () => {
    const user = await setup();
    await user.click(within(card('Every 5 minutes')).getByRole('button', { name: 'Remove this entry' }));
    await user.click(view('Raw'));
    expect(screen.getByRole('textbox', { name: 'Crontab text' })).toHaveValue('MAILTO=root\n# 0 4 * * * /opt/off.sh\n');
  });

  it('filters by command, description and schedule, counting all jobs in the badge', async () => {
    const user = await setup();
    await user.type(screen.getByPlaceholderText('Search cron jobs...'), 'BACKUP');
    expect(screen.getByText('1 match')).toBeInTheDocument();
    expect(described('Every day at 4:00 AM')).not.toBeInTheDocument();
    expect(screen.getByText('2', { selector: '.crontab-count' })).toBeInTheDocument();
    await user.clear(screen.getByPlaceholderText('Search cron jobs...'));
    await user.type(screen.getByPlaceholderText('Search cron jobs...'), '*');
    expect(screen.getByText('2 matches')).toBeInTheDocument();
    await user.click(screen.getByRole('button', { name: 'Clear search' }));
    expect(screen.getByText('MAILTO=root')).toBeInTheDocument();
  });

  it('edits a job in the dialog and refuses a command that spans two lines', async () => {
    const user = await setup();
    await user.click(screen.getByText('cron: */5 * * * *'));
    const dialog = screen.getByRole('dialog', { name: 'Edit Cron Job' });
    const command = within(dialog).getByPlaceholderText('/path/to/command --flags');
    await user.type(command, '{Enter}rm -rf /');
    expect(within(dialog).getByRole('alert')).toHaveTextContent('must stay on one line');
    expect(within(dialog).getByRole('button', { name: 'Save' })).toBeDisabled();
    await user.clear(command);
    await user.type(command, '/bin/true');
    const expression = within(dialog).getByPlaceholderText('* * * * *');
    await user.clear(expression);
    expect(within(dialog).getByRole('button', { name: 'Save' })).toBeDisabled();
    await user.type(expression, '30 2 * * *');
    await user.click(within(dialog).getByRole('button', { name: 'Save' }));
    expect(screen.queryByRole('dialog')).not.toBeInTheDocument();
    expect(described('Every day at 2:30 AM')).toBeInTheDocument();
    await user.click(saveButton());
    await waitFor(() =>
      expect(saves()).toEqual([{ tabId: 't1', content: 'MAILTO=root\n# 0 4 * * * /opt/off.sh\n30 2 * * * /bin/true\n' }]),
    );
  });

  it('refuses to write a job with a line feed, which would add a crontab line', async () => {
    listing = {
      entries: [job('x', '0 4 * * *', '/opt/a.sh\n* * * * * /tmp/evil', 'Every day at 4:00 AM', false)],
      raw_text: 'x\n',
    };
    const user = await setup();
    await user.click(screen.getByRole('checkbox', { name: 'Enabled' }));
    await user.click(saveButton());
    expect(await screen.findByRole('alert')).toHaveTextContent('must stay on one line');
    expect(saves()).toEqual([]);
  });

  it('shows a failed first load with Retry, and a failed reload in the banner over the data', async () => {
    backend.handlers.set('crontab_list', () => {
      throw 'No SSH connection for tab t1';
    });
    render(<CrontabPanel tabId="t1" />);
    expect(await screen.findByText('No SSH connection for tab t1')).toBeInTheDocument();
    backend.handlers.set('crontab_list', () => structuredClone(listing));
    const user = userEvent.setup();
    await user.click(screen.getByRole('button', { name: 'Retry' }));
    expect(await screen.findByText('Every 5 minutes', { selector: '.cron-card-description' })).toBeInTheDocument();

    backend.handlers.set('crontab_list', () => {
      throw 'Command timed out';
    });
    await user.click(screen.getByRole('button', { name: 'Refresh' }));
    expect(await screen.findByRole('alert')).toHaveTextContent('Command timed out');
    expect(described('Every 5 minutes')).toBeInTheDocument();
  });
});

import { act, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { beforeEach, describe, expect, it } from 'vitest';
import { settingsStore } from '../../../ui/app/stores/settingsStore';
import { SessionLoggingSection } from '../../../ui/terminal/SessionLoggingSection';
import { deferred, installBridge } from './fakeBridge';

let bridge: ReturnType<typeof installBridge>;
beforeEach(() => {
  bridge = installBridge();
  bridge.handlers.set('default_session_logs_dir', () => '/home/ann/.tarnowick/logs');
  settingsStore.getState().updateSettings({ session_logging: false, session_log_dir: '' });
});

const folderBox = () => document.getElementById('settings-log-dir')!;
const settings = () => settingsStore.getState().settings;

describe('SessionLoggingSection', () => {
  it('switches logging on and off', async () => {
    render(<SessionLoggingSection />);
    const box = screen.getByRole('checkbox', { name: 'Log terminal output to files' });
    expect(box).not.toBeChecked();
    fireEvent.click(box);
    expect(settings().session_logging).toBe(true);
    fireEvent.click(box);
    expect(settings().session_logging).toBe(false);
    expect(document.querySelector('.settings-hint')).toHaveTextContent(
      'Each SSH tab saves everything it shows to a plain-text .log file, starting with its next connection. ' +
        'Full-screen programs such as vim, top, less and man are left out. ' +
        'Logs can contain sensitive output, so keep the folder private.',
      { normalizeWhitespace: false },
    );
  });

  it('shows the chosen folder, else the default folder, else "Default folder"', async () => {
    const answer = deferred<string>();
    bridge.handlers.set('default_session_logs_dir', () => answer.promise);
    render(<SessionLoggingSection />);
    expect(folderBox()).toHaveTextContent('Default folder');
    expect(folderBox()).not.toHaveAttribute('title');
    answer.resolve('/home/ann/.tarnowick/logs');
    await waitFor(() => expect(folderBox()).toHaveTextContent('/home/ann/.tarnowick/logs'));
    expect(folderBox()).toHaveAttribute('title', '/home/ann/.tarnowick/logs');
    expect(screen.queryByRole('button', { name: 'Use default' })).toBeNull();

    act(() => settingsStore.getState().updateSettings({ session_log_dir: '/srv/logs' }));
    await waitFor(() => expect(folderBox()).toHaveTextContent('/srv/logs'));
    expect(folderBox()).toHaveAttribute('title', '/srv/logs');
  });

  it('shows why the default folder is unknown', async () => {
    bridge.handlers.set('default_session_logs_dir', () => {
      throw 'Could not locate your home directory.';
    });
    render(<SessionLoggingSection />);
    expect(await screen.findByRole('alert')).toHaveTextContent('Could not locate your home directory.');
    expect(screen.getByRole('alert')).toHaveClass('settings-result', 'settings-result--error');
    expect(folderBox()).toHaveTextContent('Default folder');
  });

  it('picks a folder starting at the current one; a cancelled picker changes nothing', async () => {
    let picked: string | null = '/srv/logs';
    bridge.handlers.set('plugin:dialog|open', () => picked);
    render(<SessionLoggingSection />);
    await waitFor(() => expect(folderBox()).toHaveTextContent('/home/ann/.tarnowick/logs'));

    fireEvent.click(screen.getByRole('button', { name: 'Change…' }));
    await waitFor(() => expect(settings().session_log_dir).toBe('/srv/logs'));
    expect(bridge.calls('plugin:dialog|open')[0]).toEqual({
      directory: true,
      defaultPath: '/home/ann/.tarnowick/logs',
    });

    picked = null;
    fireEvent.click(screen.getByRole('button', { name: 'Change…' }));
    await waitFor(() => expect(bridge.calls('plugin:dialog|open')).toHaveLength(2));
    expect(bridge.calls('plugin:dialog|open')[1]).toEqual({ directory: true, defaultPath: '/srv/logs' });
    expect(settings().session_log_dir).toBe('/srv/logs');
  });

  it('goes back to the default folder, and the button goes with the setting', async () => {
    settingsStore.getState().updateSettings({ session_log_dir: '/srv/logs' });
    render(<SessionLoggingSection />);
    fireEvent.click(screen.getByRole('button', { name: 'Use default' }));
    expect(settings().session_log_dir).toBe('');
    expect(screen.queryByRole('button', { name: 'Use default' })).toBeNull();
  });

  it('opens the folder and shows a refusal', async () => {
    bridge.handlers.set('open_session_logs_dir', ({ dir }) => {
      if (dir === '/home/ann/.ssh') throw "Session logs can't be stored inside ~/.ssh.";
      return null;
    });
    render(<SessionLoggingSection />);
    fireEvent.click(screen.getByRole('button', { name: 'Open folder' }));
    await waitFor(() => expect(bridge.calls('open_session_logs_dir')).toEqual([{ dir: null }]));
    expect(screen.queryByRole('alert')).toBeNull();

    act(() => settingsStore.getState().updateSettings({ session_log_dir: '/home/ann/.ssh' }));
    fireEvent.click(screen.getByRole('button', { name: 'Open folder' }));
    expect(await screen.findByRole('alert')).toHaveTextContent("Session logs can't be stored inside ~/.ssh.");

    // the next action starts without the old error
    fireEvent.click(screen.getByRole('button', { name: 'Use default' }));
    expect(screen.queryByRole('alert')).toBeNull();
  });
});

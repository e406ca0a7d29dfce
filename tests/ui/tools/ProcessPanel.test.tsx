import { act, fireEvent, render, screen, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { makeBackend } from '../vault/backendMock';

const backend = makeBackend();
vi.mock('../../../ui/app/shell', () => ({
  invoke: (cmd: string, args?: Record<string, unknown>) => backend.invoke(cmd, args),
}));

import type { ProcessEntry } from '../../../ui/app/backendTypes';
import { ProcessPanel } from '../../../ui/tools/ProcessPanel';
import { proc } from './records';

let list: ProcessEntry[];

beforeEach(() => {
  vi.useFakeTimers();
  backend.invoke.mockClear();
  backend.handlers.clear();
  list = [
    proc(4242, { user: 'bob', cpu_percent: 55.55, mem_percent: 1.25, command: 'python3 app.py', vsz_kb: 2048, rss_kb: 1048576, stat: 'Ss' }),
    proc(1234, { user: 'root', cpu_percent: 2, mem_percent: 85, command: 'nginx: master process' }),
    proc(7, { user: 'u12', cpu_percent: 9, command: 'sshd' }),
  ];
  backend.handlers.set('process_list', () => structuredClone(list));
  backend.handlers.set('process_kill', (args) => `Signal ${args.signal} sent to process ${args.pid}`);
});

afterEach(() => {
  vi.useRealTimers();
});

const lists = () => backend.calls('process_list').length;
const advance = (ms: number) => act(async () => vi.advanceTimersByTime(ms));
const click = (element: HTMLElement) => act(async () => fireEvent.click(element));
const pids = () => [...document.querySelectorAll('tbody .process-col-pid')].map((c) => Number(c.textContent));

async function setup() {
  render(<ProcessPanel tabId="t1" />);
  await act(async () => {});
}

describe('ProcessPanel', () => {
  it('refreshes every 5 s without waiting for answers, not at all while paused, and on Refresh now', async () => {
    // The first three calls never answer.
    backend.handlers.set('process_list', () => (lists() <= 3 ? new Promise(() => {}) : structuredClone(list)));
    const interval = () => screen.getByRole('combobox');
    render(<ProcessPanel tabId="t1" />);
    expect(screen.getByText('Loading processes...')).toBeInTheDocument();
    expect(screen.getByRole('button', { name: 'Refresh now' })).toBeDisabled();
    await advance(10000);
    expect(lists()).toBe(3);
    await act(async () => fireEvent.change(interval(), { target: { value: '2000' } }));
    await advance(2000);
    expect(lists()).toBe(4);
    expect(pids()).toEqual([4242, 7, 1234]);
    await act(async () => fireEvent.change(interval(), { target: { value: '0' } }));
    await advance(60000);
    expect(lists()).toBe(4);
    await click(screen.getByRole('button', { name: 'Refresh now' }));
    expect(lists()).toBe(5);
  });

  it('sorts by the clicked column and filters on pid, user and command', async () => {
    await setup();
    expect(pids()).toEqual([4242, 7, 1234]);
    expect(screen.getByRole('columnheader', { name: 'CPU% ▼' })).toBeInTheDocument();
    await click(screen.getByRole('columnheader', { name: 'CPU% ▼' }));
    expect(pids()).toEqual([1234, 7, 4242]);
    await click(screen.getByRole('columnheader', { name: 'PID' }));
    expect(pids()).toEqual([4242, 1234, 7]);
    expect(screen.getByRole('columnheader', { name: 'PID ▼' })).toBeInTheDocument();
    await act(async () => fireEvent.change(screen.getByPlaceholderText('Filter processes...'), { target: { value: '12' } }));
    expect(pids()).toEqual([1234, 7]);
    expect(screen.getByText('Processes (2)')).toBeInTheDocument();
    await click(screen.getByTitle('Clear filter'));
    expect(screen.getByText('Processes (3)')).toBeInTheDocument();
    await act(async () => fireEvent.change(screen.getByPlaceholderText('Filter processes...'), { target: { value: 'zzz' } }));
    expect(screen.getByText('No processes found')).toBeInTheDocument();
  });

  it('asks before signalling, shows the answer for 3 s and refreshes', async () => {
    await setup();
    expect(screen.getByText('55.5')).toHaveStyle({ color: 'var(--color-warning, #f59e0b)' });
    await click(screen.getByTitle('Stop process 4242'));
    expect(backend.calls('process_kill')).toEqual([]);
    const bar = screen.getByText('Stop process 4242?').closest('.process-confirm') as HTMLElement;
    expect(within(bar).getByTitle('python3 app.py')).toBeInTheDocument();
    await click(within(bar).getByRole('button', { name: 'Stop (SIGTERM)' }));
    expect(backend.calls('process_kill')).toEqual([{ tabId: 't1', pid: 4242, signal: 'TERM' }]);
    expect(screen.getByRole('status')).toHaveTextContent('Signal TERM sent to process 4242');
    expect(screen.queryByText('Stop process 4242?')).not.toBeInTheDocument();
    expect(lists()).toBe(2);
    await advance(2999);
    expect(screen.getByRole('status')).toBeInTheDocument();
    await advance(1);
    expect(screen.queryByRole('status')).not.toBeInTheDocument();
  });

  it('keeps the confirmation open and shows a refused signal for 5 s', async () => {
    backend.handlers.set('process_kill', () => {
      throw 'Command exited with status 1: bash: line 1: kill: (1234) - Operation not permitted';
    });
    await setup();
    await click(screen.getByTitle('Stop process 1234'));
    await click(screen.getByRole('button', { name: 'Force Kill (SIGKILL)' }));
    expect(backend.calls('process_kill')).toEqual([{ tabId: 't1', pid: 1234, signal: 'KILL' }]);
    expect(screen.getByRole('status')).toHaveTextContent('Operation not permitted');
    expect(screen.getByText('Stop process 1234?')).toBeInTheDocument();
    await advance(4999);
    expect(screen.getByRole('status')).toBeInTheDocument();
    await advance(1);
    expect(screen.queryByRole('status')).not.toBeInTheDocument();
    await click(screen.getByRole('button', { name: 'Cancel' }));
    expect(screen.queryByText('Stop process 1234?')).not.toBeInTheDocument();
  });

  it('shows a process in detail, and its kill button only opens the confirmation', async () => {
    await setup();
    await click(screen.getByText('python3 app.py'));
    const dialog = screen.getByRole('dialog', { name: 'Process Details — PID 4242' });
    const text = dialog.textContent ?? '';
    for (const part of ['55.5%', '1.3%', '2.0 MB', '1.00 GB', 'Sleeping', '(Ss)', '10:00', '0:00']) {
      expect(text).toContain(part);
    }
    await click(within(dialog).getByRole('button', { name: 'Kill Process (SIGTERM)' }));
    expect(screen.queryByRole('dialog')).not.toBeInTheDocument();
    expect(screen.getByText('Stop process 4242?')).toBeInTheDocument();
    expect(backend.calls('process_kill')).toEqual([]);
  });

  it('shows a failure over the list it has, or with Retry when it has none', async () => {
    backend.handlers.set('process_list', () => {
      throw 'No SSH connection for tab t1';
    });
    await setup();
    expect(screen.getByText('No SSH connection for tab t1')).toBeInTheDocument();
    backend.handlers.set('process_list', () => structuredClone(list));
    await click(screen.getByRole('button', { name: 'Retry' }));
    expect(pids()).toEqual([4242, 7, 1234]);
    backend.handlers.set('process_list', () => {
      throw 'Command timed out';
    });
    await advance(5000);
    expect(screen.getByText('Refresh failed: Command timed out')).toBeInTheDocument();
    expect(pids()).toEqual([4242, 7, 1234]);
  });
});

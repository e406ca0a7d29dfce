import { act, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { deferred, makeBackend } from '../vault/backendMock';

const backend = makeBackend();
vi.mock('../../../ui/app/shell', () => ({
  invoke: (cmd: string, args?: Record<string, unknown>) => backend.invoke(cmd, args),
}));

import type { SystemMetrics } from '../../../ui/app/backendTypes';
import { MonitorStrip } from '../../../ui/tools/MonitorStrip';
import { metrics } from './records';

// Each poll waits for the test to answer it.
let answers: ReturnType<typeof deferred<SystemMetrics>>[];

beforeEach(() => {
  vi.useFakeTimers();
  backend.invoke.mockClear();
  answers = [];
  backend.handlers.set('monitor_collect', () => {
    const answer = deferred<SystemMetrics>();
    answers.push(answer);
    return answer.promise;
  });
});

afterEach(() => {
  vi.useRealTimers();
});

const polls = () => backend.calls('monitor_collect').length;
const strip = () => document.querySelector('.monitor-strip') as HTMLElement | null;
const cell = (label: string) => screen.getByText(label, { selector: '.monitor-label' }).closest('.monitor-cell') as HTMLElement;

async function answer(value: SystemMetrics | string) {
  await act(async () => {
    const next = answers[answers.length - 1];
    if (typeof value === 'string') next.reject(value);
    else next.resolve(value);
  });
}

const advance = (ms: number) => act(async () => vi.advanceTimersByTime(ms));

describe('MonitorStrip', () => {
  it('keeps one call at a time and asks again 3 s after each answer', async () => {
    render(<MonitorStrip tabId="t1" />);
    expect(polls()).toBe(1);
    expect(backend.calls('monitor_collect')[0]).toEqual({ tabId: 't1' });
    expect(strip()).toBeNull();
    await advance(10000);
    expect(polls()).toBe(1);
    await answer(metrics());
    await advance(2999);
    expect(polls()).toBe(1);
    await advance(1);
    expect(polls()).toBe(2);
    await answer('No SSH connection for tab t1');
    await advance(3000);
    expect(polls()).toBe(3);
  });

  it('shows CPU, RAM, the /dev disks and the uptime with their tooltips', async () => {
    render(<MonitorStrip tabId="t1" />);
    await answer(metrics());
    expect(cell('CPU')).toHaveTextContent('12%');
    expect(cell('CPU')).toHaveAttribute('title', 'CPU: 12.3%\nLoad: 0.15 / 0.10 / 0.05');
    expect(cell('RAM')).toHaveTextContent('30%');
    expect(cell('RAM')).toHaveAttribute('title', 'Memory: 2,345 / 7,821 MB (30.0%)');
    const disks = [...document.querySelectorAll('.monitor-cell')].map((c) => c.querySelector('.monitor-label')?.textContent);
    expect(disks).toEqual(['CPU', 'RAM', '/', '/home', 'UP']);
    expect(cell('/home')).toHaveAttribute('title', '/home\n95.0 / 100.0 GB used\n/dev/sdb1');
    expect(cell('/home').querySelector('.monitor-value')).toHaveStyle({ color: 'var(--color-error)' });
    expect(cell('UP')).toHaveTextContent('12d 3h');
    expect(cell('UP')).toHaveAttribute('title', 'Uptime: 12d 3h\nHostname: web-1\nKernel: 6.1.0-18-amd64\nProcesses: 123');
  });

  it('dims the last metrics after a failed poll and recovers at the next success', async () => {
    render(<MonitorStrip tabId="t1" />);
    await answer(metrics());
    await advance(3000);
    await answer('vault is locked');
    expect(strip()).toHaveClass('monitor-strip--stale');
    expect(strip()).toHaveAttribute('title', 'Metrics may be stale — last poll failed: vault is locked');
    expect(cell('CPU')).toHaveTextContent('12%');
    await advance(3000);
    await answer(metrics({ cpu_percent: 91 }));
    expect(strip()).not.toHaveClass('monitor-strip--stale');
    expect(strip()).not.toHaveAttribute('title');
    expect(cell('CPU')).toHaveTextContent('91%');
  });

  it('shows one MON cell while it has only an error', async () => {
    render(<MonitorStrip tabId="t1" />);
    await answer('No SSH connection for tab t1');
    expect(cell('MON')).toHaveAttribute('title', 'No SSH connection for tab t1');
    expect(cell('MON')).toHaveTextContent('—');
    expect(document.querySelectorAll('.monitor-cell')).toHaveLength(1);
  });

  it('starts over for another tab, dropping the answer and the timer of the old one', async () => {
    const { rerender } = render(<MonitorStrip tabId="t1" />);
    const first = answers[0];
    rerender(<MonitorStrip tabId="t2" />);
    expect(backend.calls('monitor_collect')).toEqual([{ tabId: 't1' }, { tabId: 't2' }]);
    await act(async () => first.resolve(metrics({ hostname: 'old-tab' })));
    expect(strip()).toBeNull();
    await advance(10000);
    expect(polls()).toBe(2);
    await answer(metrics());
    await advance(3000);
    expect(backend.calls('monitor_collect')[2]).toEqual({ tabId: 't2' });
  });

  it('ignores an answer that comes after it is gone and starts no timer', async () => {
    const { unmount } = render(<MonitorStrip tabId="t1" />);
    unmount();
    await answer(metrics());
    await advance(10000);
    expect(polls()).toBe(1);
  });
});

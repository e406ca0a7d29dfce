import { describe, expect, it } from 'vitest';
import {
  filterProcesses,
  formatKb,
  formatUptime,
  metricColor,
  processUsageColor,
  sortProcesses,
  stateName,
} from '../../../ui/tools/processFormat';
import { proc } from './records';


describe('formatters', () => {
  it.each([
    [1023, '1023 KB'],
    [1024, '1.0 MB'],
    [1048575, '1024.0 MB'],
    [1048576, '1.00 GB'],
    [5 * 1048576 + 524288, '5.50 GB'],
  ])('formatKb(%d) is %s', (kib, text) => expect(formatKb(kib)).toBe(text));

  it.each([
    [59, '0m'],
    [3660, '1h 1m'],
    [90061, '1d 1h'],
    [172800, '2d 0h'],
  ])('formatUptime(%d) is %s', (seconds, text) => expect(formatUptime(seconds)).toBe(text));

  it.each([
    [69.9, 'var(--color-accent)'],
    [70, 'var(--color-warning)'],
    [89.9, 'var(--color-warning)'],
    [90, 'var(--color-error)'],
  ])('metricColor(%d) is %s', (percent, color) => expect(metricColor(percent)).toBe(color));

  it.each([
    [49.9, 'var(--color-success, #22c55e)'],
    [50, 'var(--color-warning, #f59e0b)'],
    [79.9, 'var(--color-warning, #f59e0b)'],
    [80, 'var(--color-error)'],
  ])('processUsageColor(%d) is %s', (percent, color) => expect(processUsageColor(percent)).toBe(color));

  it.each([
    ['Ss', 'Sleeping'],
    ['R+', 'Running'],
    ['D', 'Disk Wait'],
    ['Z', 'Zombie'],
    ['T', 'Stopped'],
    ['I<', 'Idle'],
    ['W', 'W'],
    ['', ''],
  ])('state of %s is %s', (stat, name) => expect(stateName(stat)).toBe(name));
});

describe('filtering and sorting', () => {
  const list = [
    proc(1234, { command: 'nginx' }),
    proc(99, { user: 'u12', command: 'sshd' }),
    proc(7, { command: 'python3 app-12.py' }),
    proc(8, { user: 'root', command: 'BASH' }),
  ];

  it('keeps a process whose pid, user or command holds the filter, in lower case', () => {
    expect(filterProcesses(list, '12').map((p) => p.pid)).toEqual([1234, 99, 7]);
    expect(filterProcesses(list, 'Bash').map((p) => p.pid)).toEqual([8]);
    expect(filterProcesses(list, '').map((p) => p.pid)).toEqual([1234, 99, 7, 8]);
  });

  it('sorts numbers by value and texts by locale, in either direction', () => {
    const cpu = [proc(1, { cpu_percent: 2 }), proc(2, { cpu_percent: 10 }), proc(3, { cpu_percent: null })];
    expect(sortProcesses([...cpu], 'cpu_percent', false).map((p) => p.pid)).toEqual([2, 1, 3]);
    expect(sortProcesses([...cpu], 'cpu_percent', true).map((p) => p.pid)).toEqual([3, 1, 2]);
    expect(sortProcesses([...list], 'pid', true).map((p) => p.pid)).toEqual([7, 8, 99, 1234]);
    expect(sortProcesses([...list], 'command', true).map((p) => p.command)).toEqual([
      'BASH',
      'nginx',
      'python3 app-12.py',
      'sshd',
    ]);
  });
});

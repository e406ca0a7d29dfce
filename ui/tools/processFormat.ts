// Numbers, colours, filtering and sorting of the process panel and the monitor strip.
import type { ProcessEntry } from '../app/backendTypes';

export function formatKb(kib: number): string {
  if (kib >= 1048576) return `${(kib / 1048576).toFixed(2)} GB`;
  if (kib >= 1024) return `${(kib / 1024).toFixed(1)} MB`;
  return `${kib} KB`;
}

export function processUsageColor(percent: number): string {
  if (percent >= 80) return 'var(--color-error)';
  if (percent >= 50) return 'var(--color-warning, #f59e0b)';
  return 'var(--color-success, #22c55e)';
}

export function metricColor(percent: number): string {
  if (percent >= 90) return 'var(--color-error)';
  if (percent >= 70) return 'var(--color-warning)';
  return 'var(--color-accent)';
}

export function formatUptime(seconds: number): string {
  const days = Math.floor(seconds / 86400);
  const hours = Math.floor((seconds % 86400) / 3600);
  const minutes = Math.floor((seconds % 3600) / 60);
  if (days > 0) return `${days}d ${hours}h`;
  if (hours > 0) return `${hours}h ${minutes}m`;
  return `${minutes}m`;
}

/** A number with fixed decimals; the back end writes a value that is not finite as null. */
export function fixed(value: number | null, digits: number): string {
  return value === null ? '—' : value.toFixed(digits);
}

const STATE_NAMES: Record<string, string> = {
  R: 'Running',
  S: 'Sleeping',
  D: 'Disk Wait',
  Z: 'Zombie',
  T: 'Stopped',
  I: 'Idle',
};

/** The state name of a ps STAT text, or the text itself for a letter not in the table. */
export function stateName(stat: string): string {
  const letter = stat.charAt(0);
  return Object.prototype.hasOwnProperty.call(STATE_NAMES, letter) ? STATE_NAMES[letter] : stat;
}

export type SortColumn = 'pid' | 'user' | 'cpu_percent' | 'mem_percent' | 'command';

export function filterProcesses(processes: readonly ProcessEntry[], filter: string): ProcessEntry[] {
  if (filter === '') return [...processes];
  const needle = filter.toLowerCase();
  return processes.filter(
    (p) =>
      String(p.pid).includes(needle) ||
      p.user.toLowerCase().includes(needle) ||
      p.command.toLowerCase().includes(needle),
  );
}

export function sortProcesses(processes: ProcessEntry[], column: SortColumn, ascending: boolean): ProcessEntry[] {
  const direction = ascending ? 1 : -1;
  return processes.sort((a, b) => {
    const x = a[column];
    const y = b[column];
    const order =
      typeof x === 'string' && typeof y === 'string' ? x.localeCompare(y) : Number(x ?? 0) - Number(y ?? 0);
    return order * direction;
  });
}

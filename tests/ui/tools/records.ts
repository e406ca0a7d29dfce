// Records as the back end's tool commands return them, with test defaults.
import type { CronEntry, ProcessEntry, SystemMetrics } from '../../../ui/app/backendTypes';

export const proc = (pid: number, extra: Partial<ProcessEntry> = {}): ProcessEntry => ({
  pid,
  user: 'bob',
  cpu_percent: 0,
  mem_percent: 0,
  vsz_kb: 1000,
  rss_kb: 100,
  stat: 'S',
  started: '10:00',
  time: '0:00',
  command: `cmd-${pid}`,
  ...extra,
});

export const metrics = (extra: Partial<SystemMetrics> = {}): SystemMetrics => ({
  cpu_percent: 12.34,
  memory_used_mb: 2345,
  memory_total_mb: 7821,
  memory_percent: 29.983377,
  disk_partitions: [
    { filesystem: '/dev/sda1', mount_point: '/', total_gb: 97.65625, used_gb: 48.828125, used_percent: 50 },
    { filesystem: 'tmpfs', mount_point: '/dev/shm', total_gb: 7.6, used_gb: 0, used_percent: 0 },
    { filesystem: 'overlay', mount_point: '/', total_gb: 97.6, used_gb: 48.8, used_percent: 50 },
    { filesystem: '/dev/sdb1', mount_point: '/home', total_gb: 100, used_gb: 95, used_percent: 95 },
  ],
  load_average: [0.15, 0.1, 0.05],
  uptime_seconds: 1050300,
  process_count: 123,
  hostname: 'web-1',
  kernel: '6.1.0-18-amd64',
  ...extra,
});

export const job = (raw_line: string, schedule: string, command: string, description = '', enabled = true): CronEntry => ({
  enabled,
  raw_line,
  schedule,
  command,
  description,
  is_comment: false,
});

export const comment = (raw_line: string): CronEntry => ({
  enabled: false,
  raw_line,
  schedule: '',
  command: '',
  description: '',
  is_comment: true,
});

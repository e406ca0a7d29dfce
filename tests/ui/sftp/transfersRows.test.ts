import { describe, expect, it } from 'vitest';
import {
  applyProgress,
  interruptRunning,
  isUploadRunning,
  removeIfStill,
  rowLabel,
  skippedMessage,
  speedText,
  uploadTarget,
  type TransferProgress,
  type TransferRows,
} from '../../../ui/sftp/transfers/transferRows';

const event = (over: Partial<TransferProgress> = {}): TransferProgress => ({
  tab_id: 't1',
  session_id: 'tok',
  transfer_id: 'x1',
  direction: 'download',
  file_name: 'data.bin',
  bytes_sent: 0,
  total_bytes: 1000,
  status: 'progress',
  ...over,
});

const replay = (steps: [number, Partial<TransferProgress>][]) =>
  steps.reduce<TransferRows>((rows, [now, over]) => applyProgress(rows, event(over), now), new Map());

describe('speed sampling', () => {
  it.each([
    ['no speed before 750 ms', [[0, { bytes_sent: 0 }], [749, { bytes_sent: 500_000 }]], 0],
    ['speed after 750 ms of growth', [[0, { bytes_sent: 0 }], [1000, { bytes_sent: 2_000_000 }]], 2_000_000],
    ['a sample without growth keeps the last speed', [[0, {}], [1000, { bytes_sent: 1_000_000 }], [2000, { bytes_sent: 1_000_000 }]], 1_000_000],
    ['the sample restarts at each measurement', [[0, {}], [800, { bytes_sent: 800 }], [1000, { bytes_sent: 5000 }], [1600, { bytes_sent: 3200 }]], 3000],
  ] as [string, [number, Partial<TransferProgress>][], number][])('%s', (_label, steps, speed) => {
    expect(replay(steps).get('x1')!.speedBytesPerSec).toBe(speed);
  });

  it('keeps the first event\'s time as the start', () => {
    expect(replay([[5, {}], [900, { bytes_sent: 10 }]]).get('x1')!.startedAt).toBe(5);
  });
});

describe('interrupted rows', () => {
  it('turn from running only, then ignore every later event', () => {
    let rows = replay([[0, { bytes_sent: 100 }]]);
    rows = applyProgress(rows, event({ transfer_id: 'x2', status: 'done' }), 0);
    rows = interruptRunning(rows);
    expect(rows.get('x1')!.status).toBe('interrupted');
    expect(rows.get('x2')!.status).toBe('done');
    const after = applyProgress(rows, event({ bytes_sent: 900, status: 'done' }), 10);
    expect(after.get('x1')).toEqual(rows.get('x1'));
    expect(removeIfStill(after, 'x1', 'done').has('x1')).toBe(true);
  });

  it('do not count as a running upload', () => {
    const rows = replay([[0, { direction: 'upload' }]]);
    expect(isUploadRunning(rows)).toBe(true);
    expect(isUploadRunning(interruptRunning(rows))).toBe(false);
  });
});

describe('row label', () => {
  it.each([
    [{ status: 'progress', phase: 'preparing', bytesSent: 0, totalBytes: 0 }, 'Preparing ZIP…'],
    [{ status: 'progress', phase: 'transferring', bytesSent: 333, totalBytes: 1000 }, '33%'],
    [{ status: 'progress', bytesSent: 1500, totalBytes: 1000 }, '100%'],
    [{ status: 'progress', bytesSent: 10, totalBytes: 0 }, '0%'],
    [{ status: 'done', phase: 'complete', bytesSent: 1, totalBytes: 1 }, 'Done'],
    [{ status: 'cancelled', phase: 'preparing', bytesSent: 0, totalBytes: 0 }, 'Cancelled'],
    [{ status: 'error', bytesSent: 0, totalBytes: 9 }, 'Failed'],
    [{ status: 'interrupted', phase: 'preparing', bytesSent: 0, totalBytes: 9 }, 'Interrupted'],
  ] as const)('%o → %s', (row, label) => {
    expect(rowLabel(row)).toBe(label);
  });
});

describe('texts', () => {
  const paths = (n: number) => Array.from({ length: n }, (_, i) => `/d/l${i}`);
  it.each([
    [1, [], 'Skipped 1 unsupported entry'],
    [2, paths(2), 'Skipped 2 unsupported entries: /d/l0, /d/l1'],
    [8, paths(8), 'Skipped 8 unsupported entries: /d/l0, /d/l1, /d/l2, /d/l3, /d/l4 and 3 more'],
    [30, paths(20), 'Skipped 30 unsupported entries: /d/l0, /d/l1, /d/l2, /d/l3, /d/l4 and 25 more'],
  ])('skipped %i', (count, listed, text) => {
    expect(skippedMessage(count, listed)).toBe(text);
  });

  it.each([
    [Number.NaN, '—'],
    [1023, '—'],
    [1024, '1.0 KB/s'],
    [1_048_575, '1024.0 KB/s'],
    [1_048_576, '1.0 MB/s'],
    [5.25 * 1_048_576, '5.3 MB/s'],
  ])('speed %d', (speed, text) => {
    expect(speedText(speed)).toBe(text);
  });

  it.each([
    ['/', 'a.txt', '/a.txt'],
    ['/srv/www', 'a.txt', '/srv/www/a.txt'],
  ])('upload target in %s', (folder, name, target) => {
    expect(uploadTarget(folder, name)).toBe(target);
  });
});

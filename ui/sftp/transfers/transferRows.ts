// The progress rows of the transfer strip: how each back-end event changes them, and how a
// row reads. No JSX, so the timing rules are tested without rendering.

/** The payload of sftp-upload-progress-<tab> and sftp-download-progress-<tab>. */
export interface TransferProgress {
  tab_id: string;
  session_id: string;
  transfer_id: string;
  direction: 'upload' | 'download';
  file_name: string;
  bytes_sent: number;
  total_bytes: number;
  status: 'progress' | 'done' | 'cancelled' | 'error';
  phase?: 'preparing' | 'transferring' | 'complete';
  skipped_count?: number;
  skipped_paths?: string[];
}

export type RowStatus = TransferProgress['status'] | 'interrupted';

export interface TransferRow {
  transferId: string;
  direction: TransferProgress['direction'];
  fileName: string;
  bytesSent: number;
  totalBytes: number;
  status: RowStatus;
  phase?: TransferProgress['phase'];
  startedAt: number;
  speedSampleAt: number;
  speedSampleBytes: number;
  speedBytesPerSec: number;
}

export type TransferRows = ReadonlyMap<string, TransferRow>;

// A sample shorter than this gives a jumpy speed (uploads report once per 8 MiB chunk).
const SPEED_SAMPLE_MS = 750;
const SKIPPED_PATHS_SHOWN = 5;

/** How long a finished row keeps its final label before it goes. */
export function removalDelayMs(status: RowStatus): number | null {
  if (status === 'done') return 1200;
  if (status === 'cancelled' || status === 'error') return 2000;
  return null;
}

/** The rows after one event; an interrupted row takes no further events. */
export function applyProgress(rows: TransferRows, event: TransferProgress, now: number): TransferRows {
  const row = rows.get(event.transfer_id);
  if (row?.status === 'interrupted') return rows;
  let sampleAt = row ? row.speedSampleAt : now;
  let sampleBytes = row ? row.speedSampleBytes : event.bytes_sent;
  let speed = row ? row.speedBytesPerSec : 0;
  const elapsed = now - sampleAt;
  if (elapsed >= SPEED_SAMPLE_MS) {
    if (event.bytes_sent > sampleBytes) speed = ((event.bytes_sent - sampleBytes) * 1000) / elapsed;
    sampleAt = now;
    sampleBytes = event.bytes_sent;
  }
  const next = new Map(rows);
  next.set(event.transfer_id, {
    transferId: event.transfer_id,
    direction: event.direction,
    fileName: event.file_name,
    bytesSent: event.bytes_sent,
    totalBytes: event.total_bytes,
    status: event.status,
    phase: event.phase,
    startedAt: row ? row.startedAt : now,
    speedSampleAt: sampleAt,
    speedSampleBytes: sampleBytes,
    speedBytesPerSec: speed,
  });
  return next;
}

/** Running rows become interrupted: their connection is gone and no final event will come. */
export function interruptRunning(rows: TransferRows): TransferRows {
  let next: Map<string, TransferRow> | null = null;
  for (const [id, row] of rows) {
    if (row.status !== 'progress') continue;
    next ??= new Map(rows);
    next.set(id, { ...row, status: 'interrupted' });
  }
  return next ?? rows;
}

export function removeIfStill(rows: TransferRows, transferId: string, status: RowStatus): TransferRows {
  if (rows.get(transferId)?.status !== status) return rows;
  const next = new Map(rows);
  next.delete(transferId);
  return next;
}

export function isUploadRunning(rows: TransferRows): boolean {
  for (const row of rows.values()) if (row.direction === 'upload' && row.status === 'progress') return true;
  return false;
}

export function skippedCount(event: TransferProgress): number {
  return event.skipped_count ?? event.skipped_paths?.length ?? 0;
}

export function skippedMessage(count: number, paths: readonly string[] = []): string {
  let text = `Skipped ${count} unsupported ${count === 1 ? 'entry' : 'entries'}`;
  if (paths.length === 0) return text;
  const shown = paths.slice(0, SKIPPED_PATHS_SHOWN);
  text += `: ${shown.join(', ')}`;
  const more = count - shown.length;
  if (more > 0) text += ` and ${more} more`;
  return text;
}

export function percentage(row: Pick<TransferRow, 'bytesSent' | 'totalBytes'>): number {
  if (row.totalBytes === 0) return 0;
  return Math.min(100, Math.round((row.bytesSent / row.totalBytes) * 100));
}

export function rowLabel(row: Pick<TransferRow, 'status' | 'phase' | 'bytesSent' | 'totalBytes'>): string {
  switch (row.status) {
    case 'interrupted':
      return 'Interrupted';
    case 'cancelled':
      return 'Cancelled';
    case 'error':
      return 'Failed';
    case 'done':
      return 'Done';
    default:
      return row.phase === 'preparing' ? 'Preparing ZIP…' : `${percentage(row)}%`;
  }
}

export function speedText(bytesPerSec: number): string {
  if (!Number.isFinite(bytesPerSec) || bytesPerSec < 1024) return '—';
  if (bytesPerSec < 1_048_576) return `${(bytesPerSec / 1024).toFixed(1)} KB/s`;
  return `${(bytesPerSec / 1_048_576).toFixed(1)} MB/s`;
}

/** Where an upload of `fileName` goes in the folder `currentPath`. */
export function uploadTarget(currentPath: string, fileName: string): string {
  return currentPath === '/' ? `/${fileName}` : `${currentPath}/${fileName}`;
}

export function localFileName(localPath: string): string {
  return localPath.slice(localPath.lastIndexOf('/') + 1);
}

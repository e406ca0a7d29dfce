// The transfer strip: one row per running or just-finished transfer of this tab, fed by the
// back end's progress events of the open SFTP session. It also takes files dropped onto the
// window from the desktop, which go to the shown folder of the active tab.
import '../../styles/sftp-transfers.css';
import { useEffect, useRef, useState } from 'react';
import { sftpCancelTransfer } from '../../app/backendApi';
import { listen, type DragDropPayload, type ShellEvent } from '../../app/shell';
import { tabStore } from '../../app/stores/tabStore';
import type { SftpState } from '../sftpState';
import { uploadLocalPaths } from './transferActions';
import {
  applyProgress,
  interruptRunning,
  isUploadRunning,
  percentage,
  removalDelayMs,
  removeIfStill,
  rowLabel,
  skippedCount,
  skippedMessage,
  speedText,
  type TransferProgress,
  type TransferRow,
  type TransferRows,
} from './transferRows';

export interface TransferStripProps {
  tabId: string;
  /** The token of the open SFTP session, null while none is open; progress events carry it. */
  sessionToken: string | null;
  sftpState: SftpState;
  /** Raised by every reset of the browser: running rows become interrupted. */
  resetCount: number;
  currentPath: string;
  /** Reloads the current folder without adding to the back history. */
  onRefresh: () => void;
  /** Shows the browser's error toast (the skipped-entries notice). */
  onError: (message: string) => void;
  /** Tells the browser whether an upload is running, which disables "Upload". */
  onUploadRunningChange: (running: boolean) => void;
}

const EMPTY: TransferRows = new Map();
// The shell's DRAG_DROP event, spelled out: the browser's tests stub the shell module without it.
const NATIVE_DROP = 'shell:drag-drop';

function isTabConnected(tabId: string): boolean {
  return tabStore.getState().tabs.find((tab) => tab.id === tabId)?.status === 'connected';
}

/** Subscribes to shell events for as long as the effect lives, ending late subscriptions at once. */
function useShellEvents(names: readonly string[], handler: (event: ShellEvent<unknown>) => void) {
  const handlerRef = useRef(handler);
  handlerRef.current = handler;
  const key = names.join('\n');
  useEffect(() => {
    let active = true;
    const stops: (() => void)[] = [];
    for (const name of key.split('\n')) {
      listen(name, (event) => {
        if (active) handlerRef.current(event);
      }).then(
        (stop) => {
          if (active) stops.push(stop);
          else stop();
        },
        (failure) => console.error(`${name} subscription failed:`, failure),
      );
    }
    return () => {
      active = false;
      for (const stop of stops) stop();
    };
  }, [key]);
}

// A drop onto a modal dialog (the import dialog takes dropped export files, the editor covers
// the browser) is meant for that dialog, not for the server behind it.
function landsOnModal(x: number, y: number): boolean {
  if (!Number.isFinite(x) || !Number.isFinite(y) || typeof document.elementFromPoint !== 'function') return false;
  return document.elementFromPoint(x, y)?.closest('.dialog-overlay, [aria-modal="true"]') != null;
}

function ArrowIcon({ direction }: { direction: TransferRow['direction'] }) {
  return (
    <svg
      className="sftp-transfer-icon"
      width="12"
      height="12"
      viewBox="0 0 24 24"
      fill="none"
      stroke="currentColor"
      strokeWidth="2.5"
      aria-hidden="true"
    >
      {direction === 'upload' ? <path d="M12 19V5M5 12l7-7 7 7" /> : <path d="M12 5v14M19 12l-7 7-7-7" />}
    </svg>
  );
}

function rowClass(row: TransferRow): string {
  const classes = ['sftp-transfer-row', `sftp-transfer-row--${row.direction}`];
  if (row.status === 'cancelled' || row.status === 'error' || row.status === 'done') {
    classes.push(`sftp-transfer-row--${row.status}`);
  }
  return classes.join(' ');
}

export function TransferStrip(props: TransferStripProps) {
  const { tabId, resetCount } = props;
  const [rows, setRows] = useState<TransferRows>(EMPTY);
  const rowsRef = useRef(rows);
  const announcedSkips = useRef(new Map<string, number>());
  const timers = useRef(new Set<ReturnType<typeof setTimeout>>());
  const latest = useRef(props);
  latest.current = props;

  const update = (change: (rows: TransferRows) => TransferRows) => {
    const next = change(rowsRef.current);
    if (next === rowsRef.current) return;
    rowsRef.current = next;
    setRows(next);
  };

  const isSessionCurrent = (token: string | null, generation: number) =>
    token !== null &&
    latest.current.sessionToken === token &&
    latest.current.resetCount === generation &&
    isTabConnected(latest.current.tabId);

  useEffect(() => {
    update(interruptRunning);
  }, [resetCount]);

  const uploadRunning = isUploadRunning(rows);
  useEffect(() => {
    latest.current.onUploadRunningChange(uploadRunning);
  }, [uploadRunning]);

  useEffect(() => {
    const pending = timers.current;
    return () => {
      for (const timer of pending) clearTimeout(timer);
      pending.clear();
    };
  }, []);

  useShellEvents([`sftp-upload-progress-${tabId}`, `sftp-download-progress-${tabId}`], ({ payload }) => {
    const event = payload as TransferProgress;
    const { sessionToken: token, resetCount: generation } = latest.current;
    if (!isSessionCurrent(token, generation) || event.session_id !== token) return;

    const count = skippedCount(event);
    if (count > 0 && announcedSkips.current.get(event.transfer_id) !== count) {
      announcedSkips.current.set(event.transfer_id, count);
      latest.current.onError(skippedMessage(count, event.skipped_paths));
    }
    if (event.status !== 'progress') announcedSkips.current.delete(event.transfer_id);

    update((current) => applyProgress(current, event, Date.now()));
    // removeIfStill leaves a row alone that was interrupted or took a later event meanwhile
    const delay = removalDelayMs(event.status);
    if (delay !== null) {
      const timer = setTimeout(() => {
        timers.current.delete(timer);
        update((current) => removeIfStill(current, event.transfer_id, event.status));
      }, delay);
      timers.current.add(timer);
    }
  });

  useShellEvents([NATIVE_DROP], ({ payload }) => {
    const { paths, x, y } = payload as DragDropPayload;
    const { sessionToken: token, resetCount: generation, tabId: ownTab, currentPath } = latest.current;
    if (!isSessionCurrent(token, generation) || tabStore.getState().activeTabId !== ownTab) return;
    if (isUploadRunning(rowsRef.current) || !paths || paths.length === 0 || landsOnModal(x, y)) return;
    void uploadLocalPaths(
      {
        tabId: ownTab,
        currentPath,
        isValid: () => isSessionCurrent(token, generation),
        isUploadRunning: () => isUploadRunning(rowsRef.current),
        showError: (message) => latest.current.onError(message),
        refresh: () => latest.current.onRefresh(),
      },
      paths,
    );
  });

  if (rows.size === 0) return null;
  return (
    <div className="sftp-transfer-strip">
      {[...rows.values()].map((row) => (
        <TransferRowView key={row.transferId} row={row} />
      ))}
    </div>
  );
}

function TransferRowView({ row }: { row: TransferRow }) {
  const running = row.status === 'progress';
  const verb = row.direction === 'upload' ? 'Uploading' : 'Downloading';
  return (
    <div className={rowClass(row)} title={`${verb} ${row.fileName}`} data-status={row.status}>
      <ArrowIcon direction={row.direction} />
      <span className="sftp-transfer-name" title={row.fileName}>
        {row.fileName}
      </span>
      <span className="sftp-transfer-bar">
        <span className="sftp-transfer-fill" style={{ width: `${percentage(row)}%` }} />
      </span>
      <span className="sftp-transfer-label">{rowLabel(row)}</span>
      {running && row.speedBytesPerSec > 0 && <span className="sftp-transfer-speed">{speedText(row.speedBytesPerSec)}</span>}
      {running && (
        <button
          type="button"
          className="sftp-transfer-cancel"
          title="Cancel transfer"
          aria-label={`Cancel ${row.direction} of ${row.fileName}`}
          onClick={() => {
            sftpCancelTransfer(row.transferId).catch((failure) => console.error('sftp_cancel_transfer error:', failure));
          }}
        >
          ×
        </button>
      )}
    </div>
  );
}

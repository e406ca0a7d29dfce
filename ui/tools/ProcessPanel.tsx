import { useCallback, useEffect, useRef, useState } from 'react';
import * as api from '../app/backendApi';
import type { ProcessEntry, ProcessSignal } from '../app/backendTypes';
import { ModalDialog } from '../app/widgets/ModalDialog';
import { errorText } from './errorText';
import {
  filterProcesses,
  fixed,
  formatKb,
  processUsageColor,
  sortProcesses,
  stateName,
  type SortColumn,
} from './processFormat';

const INTERVALS: readonly { label: string; ms: number }[] = [
  { label: '2s', ms: 2000 },
  { label: '5s', ms: 5000 },
  { label: '10s', ms: 10000 },
  { label: '30s', ms: 30000 },
  { label: 'Paused', ms: 0 },
];

const COLUMNS: readonly { id: SortColumn; label: string }[] = [
  { id: 'pid', label: 'PID' },
  { id: 'user', label: 'User' },
  { id: 'cpu_percent', label: 'CPU%' },
  { id: 'mem_percent', label: 'MEM%' },
  { id: 'command', label: 'Command' },
];

const SUCCESS_NOTICE_MS = 3000;
const ERROR_NOTICE_MS = 5000;

interface Notice {
  type: 'success' | 'error';
  text: string;
}

function Percent({ value, suffix = '' }: { value: number | null; suffix?: string }) {
  return (
    <span style={{ color: processUsageColor(value ?? 0) }}>
      {fixed(value, 1)}
      {suffix}
    </span>
  );
}

export function ProcessPanel({ tabId }: { tabId: string }) {
  const [processes, setProcesses] = useState<ProcessEntry[]>([]);
  const [loading, setLoading] = useState(true);
  const [error, setError] = useState<string | null>(null);
  const [filter, setFilter] = useState('');
  const [sortColumn, setSortColumn] = useState<SortColumn>('cpu_percent');
  const [ascending, setAscending] = useState(false);
  const [interval, setIntervalMs] = useState(5000);
  const [details, setDetails] = useState<ProcessEntry | null>(null);
  const [killTarget, setKillTarget] = useState<{ pid: number; command: string } | null>(null);
  const [notice, setNotice] = useState<Notice | null>(null);
  const noticeTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  // Answers for an earlier tab, or after unmounting, are dropped.
  const generation = useRef(0);

  const refresh = useCallback(async () => {
    const mine = generation.current;
    try {
      const list = await api.processList(tabId);
      if (mine !== generation.current) return;
      setProcesses(list);
      setError(null);
    } catch (e) {
      if (mine !== generation.current) return;
      setError(errorText(e));
    }
    setLoading(false);
  }, [tabId]);

  useEffect(() => {
    void refresh();
    return () => {
      generation.current++;
    };
  }, [refresh]);

  useEffect(() => {
    if (interval === 0) return;
    const timer = setInterval(() => void refresh(), interval);
    return () => clearInterval(timer);
  }, [interval, refresh]);

  useEffect(
    () => () => {
      if (noticeTimer.current) clearTimeout(noticeTimer.current);
    },
    [],
  );

  const showNotice = (next: Notice, ms: number) => {
    if (noticeTimer.current) clearTimeout(noticeTimer.current);
    setNotice(next);
    noticeTimer.current = setTimeout(() => setNotice(null), ms);
  };

  const sendSignal = async (signal: ProcessSignal) => {
    if (!killTarget) return;
    try {
      const reply = await api.processKill(tabId, killTarget.pid, signal);
      setKillTarget(null);
      showNotice({ type: 'success', text: reply }, SUCCESS_NOTICE_MS);
      void refresh();
    } catch (e) {
      showNotice({ type: 'error', text: errorText(e) }, ERROR_NOTICE_MS);
    }
  };

  const sortBy = (column: SortColumn) => {
    if (column === sortColumn) {
      setAscending((a) => !a);
    } else {
      setSortColumn(column);
      setAscending(false);
    }
  };

  if (error !== null && processes.length === 0) {
    return (
      <div className="process-panel">
        <div className="tool-error-screen">
          <div className="process-title">Processes</div>
          <div className="tool-error-text">{error}</div>
          <button type="button" className="btn btn-sm" onClick={() => void refresh()}>
            Retry
          </button>
        </div>
      </div>
    );
  }

  const shown = sortProcesses(filterProcesses(processes, filter), sortColumn, ascending);

  let body;
  if (loading && processes.length === 0) {
    body = <div className="process-placeholder">Loading processes...</div>;
  } else if (shown.length === 0) {
    body = <div className="process-placeholder">No processes found</div>;
  } else {
    body = (
      <div className="process-table-wrap">
        <table className="process-table">
          <thead>
            <tr>
              {COLUMNS.map(({ id, label }) => (
                <th key={id} className={`process-col-${id}`} onClick={() => sortBy(id)}>
                  {label}
                  {id === sortColumn && (ascending ? ' ▲' : ' ▼')}
                </th>
              ))}
              <th className="process-col-actions" aria-label="Actions" />
            </tr>
          </thead>
          <tbody>
            {shown.map((p) => (
              <tr key={p.pid} onClick={() => setDetails(p)}>
                <td className="process-col-pid">{p.pid}</td>
                <td className="process-col-user truncate">{p.user}</td>
                <td className="process-col-cpu_percent">
                  <Percent value={p.cpu_percent} />
                </td>
                <td className="process-col-mem_percent">
                  <Percent value={p.mem_percent} />
                </td>
                <td className="process-col-command truncate" title={p.command}>
                  {p.command}
                </td>
                <td className="process-col-actions">
                  <button
                    type="button"
                    className="process-stop"
                    title={`Stop process ${p.pid}`}
                    onClick={(event) => {
                      event.stopPropagation();
                      setKillTarget({ pid: p.pid, command: p.command });
                    }}
                  >
                    Stop
                  </button>
                </td>
              </tr>
            ))}
          </tbody>
        </table>
      </div>
    );
  }

  return (
    <div className="process-panel">
      <div className="process-header">
        <span className="process-title">Processes ({shown.length})</span>
        <label className="process-interval">
          Refresh:
          <select value={interval} onChange={(e) => setIntervalMs(Number(e.target.value))}>
            {INTERVALS.map(({ label, ms }) => (
              <option key={ms} value={ms}>
                {label}
              </option>
            ))}
          </select>
        </label>
        <button type="button" className="btn btn-sm" disabled={loading} onClick={() => void refresh()}>
          {loading && <span className="loading-spinner process-spinner" aria-hidden="true" />}
          Refresh now
        </button>
      </div>
      <div className="process-filter">
        <input
          type="text"
          placeholder="Filter processes..."
          value={filter}
          onChange={(e) => setFilter(e.target.value)}
        />
        {filter !== '' && (
          <button type="button" className="btn btn-sm btn-ghost" title="Clear filter" onClick={() => setFilter('')}>
            Clear
          </button>
        )}
      </div>
      {error !== null && <div className="process-refresh-error">Refresh failed: {error}</div>}
      {notice && (
        <div className={`process-notice process-notice--${notice.type}`} role="status">
          {notice.text}
        </div>
      )}
      {killTarget && (
        <div className="process-confirm">
          <div className="process-confirm-text">
            <span>Stop process {killTarget.pid}?</span>
            <span className="process-confirm-command truncate" title={killTarget.command}>
              {killTarget.command}
            </span>
          </div>
          <div className="process-confirm-actions">
            <button type="button" className="btn btn-sm" onClick={() => void sendSignal('TERM')}>
              Stop (SIGTERM)
            </button>
            <button type="button" className="btn btn-sm btn-danger" onClick={() => void sendSignal('KILL')}>
              Force Kill (SIGKILL)
            </button>
            <button type="button" className="btn btn-sm btn-ghost" onClick={() => setKillTarget(null)}>
              Cancel
            </button>
          </div>
        </div>
      )}
      {body}
      {details && (
        <ModalDialog
          title={`Process Details — PID ${details.pid}`}
          onClose={() => setDetails(null)}
          maxWidth={520}
          className="process-details"
          closeOnEscape={false}
        >
          <div className="dialog-body">
            <dl className="process-details-grid">
              <dt>PID</dt>
              <dd>{details.pid}</dd>
              <dt>User</dt>
              <dd>{details.user}</dd>
              <dt>CPU %</dt>
              <dd>
                <Percent value={details.cpu_percent} suffix="%" />
              </dd>
              <dt>Memory %</dt>
              <dd>
                <Percent value={details.mem_percent} suffix="%" />
              </dd>
              <dt>Virtual Memory (VSZ)</dt>
              <dd>{formatKb(details.vsz_kb)}</dd>
              <dt>Resident Memory (RSS)</dt>
              <dd>{formatKb(details.rss_kb)}</dd>
              <dt>State</dt>
              <dd>
                {stateName(details.stat)} <span className="process-details-muted">({details.stat})</span>
              </dd>
              <dt>Started</dt>
              <dd>{details.started}</dd>
              <dt>CPU Time</dt>
              <dd>{details.time}</dd>
            </dl>
            <div className="process-details-label">Command</div>
            <pre className="process-details-command">{details.command}</pre>
          </div>
          <div className="dialog-footer">
            <button
              type="button"
              className="btn btn-danger"
              onClick={() => {
                setKillTarget({ pid: details.pid, command: details.command });
                setDetails(null);
              }}
            >
              Kill Process (SIGTERM)
            </button>
            <button type="button" className="btn" onClick={() => setDetails(null)}>
              Close
            </button>
          </div>
        </ModalDialog>
      )}
    </div>
  );
}

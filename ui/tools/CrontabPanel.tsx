import { useCallback, useEffect, useRef, useState, type MouseEvent } from 'react';
import * as api from '../app/backendApi';
import type { CronEntry, CrontabData } from '../app/backendTypes';
import { ModalDialog } from '../app/widgets/ModalDialog';
import { PlusIcon, SearchIcon, TrashIcon } from '../app/widgets/icons';
import { CronEntryDialog } from './CronEntryDialog';
import { CronScheduleBuilder } from './CronScheduleBuilder';
import {
  LINE_BREAK_MESSAGE,
  describeCronExpression,
  entryHasLineBreak,
  matchesSearch,
  newCronEntry,
  serializeCrontab,
} from './cronExpression';
import { AlertIcon, ClockIcon, RefreshIcon } from './icons';
import { errorText } from './errorText';

// An entry of the working copy with a key of its own, so that each card keeps its
// builder's mode when an entry above it is removed.
interface Row {
  key: number;
  entry: CronEntry;
}

type View = 'cards' | 'raw';
const VIEWS: readonly { id: View; label: string }[] = [
  { id: 'cards', label: 'Cards' },
  { id: 'raw', label: 'Raw' },
];

function withChange(entry: CronEntry, patch: Partial<CronEntry>): CronEntry {
  const next = { ...entry, ...patch };
  if (patch.schedule !== undefined) next.description = describeCronExpression(next.schedule);
  return next;
}

export function CrontabPanel({ tabId }: { tabId: string }) {
  const [data, setData] = useState<CrontabData | null>(null);
  const [loading, setLoading] = useState(true);
  const [error, setError] = useState<string | null>(null);
  const [view, setView] = useState<View>('cards');
  const [rawText, setRawText] = useState('');
  const [rows, setRows] = useState<Row[]>([]);
  const [dirty, setDirty] = useState(false);
  const [saving, setSaving] = useState(false);
  const [search, setSearch] = useState('');
  const [editing, setEditing] = useState<number | null>(null);
  const [discardPrompt, setDiscardPrompt] = useState(false);
  const [focusRequest, setFocusRequest] = useState<number | null>(null);
  const nextKey = useRef(0);
  const loadSerial = useRef(0);
  const listRef = useRef<HTMLDivElement>(null);
  const commandInputs = useRef(new Map<number, HTMLInputElement>());

  const load = useCallback(async () => {
    const serial = ++loadSerial.current;
    setLoading(true);
    setError(null);
    try {
      const loaded = await api.crontabList(tabId);
      if (serial !== loadSerial.current) return;
      setData(loaded);
      setRows(loaded.entries.map((entry) => ({ key: nextKey.current++, entry })));
      setRawText(loaded.raw_text);
      setDirty(false);
    } catch (e) {
      if (serial !== loadSerial.current) return;
      setError(errorText(e));
    } finally {
      if (serial === loadSerial.current) setLoading(false);
    }
  }, [tabId]);

  useEffect(() => {
    void load();
    return () => {
      loadSerial.current++;
    };
  }, [load]);

  useEffect(() => {
    if (focusRequest === null) return;
    const frame = requestAnimationFrame(() => {
      const list = listRef.current;
      list?.scrollTo?.({ top: list.scrollHeight, behavior: 'smooth' });
      commandInputs.current.get(focusRequest)?.focus();
      setFocusRequest(null);
    });
    return () => cancelAnimationFrame(frame);
  }, [focusRequest]);

  const edit = (change: (rows: Row[]) => Row[]) => {
    setRows(change);
    setDirty(true);
  };
  const update = (key: number, patch: Partial<CronEntry>) =>
    edit((all) => all.map((row) => (row.key === key ? { key, entry: withChange(row.entry, patch) } : row)));
  const remove = (key: number) => edit((all) => all.filter((row) => row.key !== key));
  const add = () => {
    const key = nextKey.current++;
    setSearch('');
    edit((all) => [...all, { key, entry: newCronEntry() }]);
    setFocusRequest(key);
  };

  const save = async () => {
    setError(null);
    let content = rawText;
    if (view === 'cards') {
      if (rows.some((row) => entryHasLineBreak(row.entry))) {
        setError(LINE_BREAK_MESSAGE);
        return;
      }
      content = serializeCrontab(rows.map((row) => row.entry));
    }
    setSaving(true);
    try {
      await api.crontabSave(tabId, content);
    } catch (e) {
      setError(errorText(e));
      setSaving(false);
      return;
    }
    setSaving(false);
    await load();
  };

  const showRaw = () => {
    if (view === 'cards' && dirty) setRawText(serializeCrontab(rows.map((row) => row.entry)));
    setView('raw');
  };
  const showCards = () => {
    if (view === 'raw' && dirty) {
      setDiscardPrompt(true);
      return;
    }
    setView('cards');
  };

  if (loading) {
    return (
      <div className="crontab-panel">
        <div className="loading">
          <div className="loading-spinner" />
          Loading cron jobs...
        </div>
      </div>
    );
  }
  if (error !== null && data === null) {
    return (
      <div className="crontab-panel">
        <div className="tool-error-screen">
          <AlertIcon />
          <div className="tool-error-text">{error}</div>
          <button type="button" className="btn btn-sm" onClick={() => void load()}>
            Retry
          </button>
        </div>
      </div>
    );
  }

  const searching = search.trim() !== '';
  const shown = searching ? rows.filter((row) => matchesSearch(row.entry, search)) : rows;
  const jobCount = rows.filter((row) => !row.entry.is_comment).length;
  const editingRow = editing === null ? undefined : rows.find((row) => row.key === editing);
  const openCard = (key: number) => (event: MouseEvent) => {
    if ((event.target as HTMLElement).closest('input, button, select, textarea, label')) return;
    setEditing(key);
  };

  let body;
  if (view === 'raw') {
    body = (
      <textarea
        className="crontab-raw"
        aria-label="Crontab text"
        spellCheck={false}
        value={rawText}
        onChange={(e) => {
          setRawText(e.target.value);
          setDirty(true);
        }}
      />
    );
  } else if (data !== null && data.entries.length === 0 && rows.length === 0) {
    body = (
      <div className="crontab-empty">
        <ClockIcon />
        <div>No cron jobs configured</div>
        <button type="button" className="btn btn-sm btn-primary" onClick={add}>
          Add your first cron job
        </button>
      </div>
    );
  } else {
    body = (
      <>
        <div className="crontab-list" ref={listRef}>
          {shown.map(({ key, entry }) =>
            entry.is_comment ? (
              <div key={key} className="crontab-comment">
                <span className="crontab-comment-text truncate">{entry.raw_line}</span>
                <button type="button" className="crontab-remove" title="Remove" onClick={() => remove(key)}>
                  <TrashIcon size={12} />
                </button>
              </div>
            ) : (
              <div
                key={key}
                className={entry.enabled ? 'cron-card' : 'cron-card cron-card--disabled'}
                onClick={openCard(key)}
              >
                <div className="cron-card-top">
                  <label className="cron-switch" title={entry.enabled ? 'Enabled' : 'Disabled'}>
                    <input
                      type="checkbox"
                      aria-label="Enabled"
                      checked={entry.enabled}
                      onChange={(e) => update(key, { enabled: e.target.checked })}
                    />
                    <span className="cron-switch-track" aria-hidden="true" />
                  </label>
                  <span className="cron-card-description">{entry.description}</span>
                  <button
                    type="button"
                    className="crontab-remove cron-card-remove"
                    title="Remove this entry"
                    onClick={() => remove(key)}
                  >
                    <TrashIcon size={12} />
                  </button>
                </div>
                <CronScheduleBuilder schedule={entry.schedule} onChange={(schedule) => update(key, { schedule })} />
                <label className="cron-builder-field cron-card-command">
                  <span className="cron-builder-label">Command</span>
                  <input
                    type="text"
                    placeholder="/path/to/command --flags"
                    value={entry.command}
                    ref={(input) => {
                      if (input) commandInputs.current.set(key, input);
                      else commandInputs.current.delete(key);
                    }}
                    onChange={(e) => update(key, { command: e.target.value })}
                  />
                </label>
                <div className="cron-card-line">cron: {entry.schedule}</div>
              </div>
            ),
          )}
        </div>
        <div className="crontab-footer">
          <button type="button" className="btn btn-sm" onClick={add}>
            <PlusIcon />
            Add Entry
          </button>
        </div>
      </>
    );
  }

  return (
    <div className="crontab-panel">
      <div className="crontab-header">
        <span className="crontab-title">Cron Jobs</span>
        <span className="crontab-count">{jobCount}</span>
        <button
          type="button"
          className="btn-icon crontab-refresh"
          title="Refresh"
          aria-label="Refresh"
          disabled={saving}
          onClick={() => void load()}
        >
          <RefreshIcon />
        </button>
        <div className="crontab-views" role="group" aria-label="View">
          {VIEWS.map(({ id, label }) => (
            <button
              key={id}
              type="button"
              className={view === id ? 'crontab-view crontab-view--active' : 'crontab-view'}
              aria-pressed={view === id}
              onClick={id === 'cards' ? showCards : showRaw}
            >
              {label}
            </button>
          ))}
        </div>
        <button
          type="button"
          className="btn btn-sm btn-primary crontab-save"
          disabled={!dirty || saving}
          onClick={() => void save()}
        >
          {saving ? 'Saving...' : 'Save'}
        </button>
      </div>
      {view === 'cards' && (
        <div className="crontab-search">
          <SearchIcon />
          <input
            type="text"
            placeholder="Search cron jobs..."
            value={search}
            onChange={(e) => setSearch(e.target.value)}
          />
          {searching && (
            <>
              <span className="crontab-search-count">
                {shown.length} {shown.length === 1 ? 'match' : 'matches'}
              </span>
              <button type="button" className="crontab-search-clear" aria-label="Clear search" onClick={() => setSearch('')}>
                ×
              </button>
            </>
          )}
        </div>
      )}
      {error !== null && (
        <div className="tool-banner" role="alert">
          <span className="tool-banner-text">{error}</span>
          <button type="button" className="tool-banner-close" aria-label="Dismiss" onClick={() => setError(null)}>
            ×
          </button>
        </div>
      )}
      {body}
      {editingRow && (
        <CronEntryDialog
          entry={editingRow.entry}
          onCancel={() => setEditing(null)}
          onSave={(_entry, schedule, command, enabled) => {
            update(editingRow.key, { schedule, command, enabled });
            setEditing(null);
          }}
        />
      )}
      {discardPrompt && (
        <ModalDialog
          title="Discard unsaved changes?"
          onClose={() => setDiscardPrompt(false)}
          maxWidth={420}
          closeOnEscape={false}
        >
          <div className="dialog-body">
            You have unsaved changes in Raw mode. Switching to Cards view will discard them. Continue?
          </div>
          <div className="dialog-footer">
            <button type="button" className="btn" onClick={() => setDiscardPrompt(false)}>
              Cancel
            </button>
            <button
              type="button"
              className="btn btn-danger"
              onClick={() => {
                setDiscardPrompt(false);
                setView('cards');
                void load();
              }}
            >
              Continue
            </button>
          </div>
        </ModalDialog>
      )}
    </div>
  );
}

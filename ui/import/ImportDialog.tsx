import { useEffect, useMemo, useRef, useState, type DragEvent } from 'react';
import * as api from '../app/backendApi';
import type { ImportCandidate, ImportPreview, ImportResult } from '../app/backendTypes';
import { DRAG_DROP, DRAG_LEAVE, DRAG_OVER, listen, open, readTextFile, type DragDropPayload } from '../app/shell';
import { PasswordPrompt } from '../app/widgets/PasswordPrompt';
import { CandidateTable } from './CandidateTable';
import { CheckCircleIcon, UploadIcon } from './icons';
import { CSV_SAMPLE, CSV_SAMPLE_CAPTION, importFormatCards, type ImportFormatId } from './importCards';
import {
  allSelected,
  duplicateCount,
  duplicateNotice,
  groupCandidates,
  INITIAL_COLUMN_WIDTHS,
  isNativeExportFile,
  plural,
  previewRows,
  selectedCount,
  SESSION_FILE_FILTERS,
  toggleAll,
  toggleOne,
  type ColumnWidths,
} from './importRules';
import './import.css';

export interface ImportDialogProps {
  onClose: () => void;
  /** Called after a successful import, before the result step shows; the dialog stays. */
  onImportComplete: () => void;
}

type Step = 1 | 2 | 3;

// Passwords the file carried that did not open under its key are left out by the import;
// the user learns that instead of finding them missing on first connect.
function droppedCredentials(count: number): string[] {
  if (count <= 0) return [];
  const one = count === 1;
  return [`${count} saved password${one ? '' : 's'} in the file could not be decrypted and ${one ? 'was' : 'were'} not imported.`];
}

const STEP_CHANGE_MS = 150;
const COPIED_MS = 1800;
const TITLES: Record<Step, string> = { 1: 'Import Sessions', 2: 'Review Import', 3: 'Import Complete' };

/**
 * Brings sessions in from other programs (previewed by the back end, then chosen by the user)
 * and from the product's own export file (read here, sent with its password).
 */
export function ImportDialog({ onClose, onImportComplete }: ImportDialogProps) {
  const [step, setStep] = useState<Step>(1);
  const [format, setFormat] = useState<ImportFormatId | null>(null);
  const [preview, setPreview] = useState<ImportPreview | null>(null);
  const [candidates, setCandidates] = useState<ImportCandidate[]>([]);
  const [result, setResult] = useState<ImportResult | null>(null);
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState('');
  const [dragOver, setDragOver] = useState(false);
  const [leaving, setLeaving] = useState(false);
  const [nativePath, setNativePath] = useState<string | null>(null);
  const [copied, setCopied] = useState(false);
  const [widths, setWidths] = useState<ColumnWidths>(INITIAL_COLUMN_WIDTHS);
  const stepTimer = useRef<number | undefined>(undefined);
  const copiedTimer = useRef<number | undefined>(undefined);

  useEffect(
    () => () => {
      window.clearTimeout(stepTimer.current);
      window.clearTimeout(copiedTimer.current);
    },
    [],
  );

  const changeStep = (next: Step) => {
    setLeaving(true);
    window.clearTimeout(stepTimer.current);
    stepTimer.current = window.setTimeout(() => {
      setStep(next);
      setLeaving(false);
    }, STEP_CHANGE_MS);
  };

  const handleFile = async (path: string) => {
    setError('');
    if (isNativeExportFile(path)) {
      setNativePath(path);
      return;
    }
    if (format === 'Tarnowick') {
      setError('Tarnowick import needs a .tarnowick file.');
      return;
    }
    setBusy(true);
    try {
      const answer = await api.importPreview(path, format);
      setPreview(answer);
      setCandidates(answer.candidates);
      changeStep(2);
    } catch (failure) {
      setError(typeof failure === 'string' ? failure : `Failed to parse file: ${failure}`);
    } finally {
      setBusy(false);
    }
  };
  // the native drop listener outlives renders; it always calls the current handler
  const handleFileRef = useRef(handleFile);
  handleFileRef.current = handleFile;

  useEffect(() => {
    if (step !== 1) return;
    let active = true;
    const stops: (() => void)[] = [];
    const subscribe = <T,>(event: string, handler: (payload: T) => void) =>
      listen<T>(event, ({ payload }) => {
        if (active) handler(payload);
      }).then(
        (stop) => {
          if (active) stops.push(stop);
          else stop();
        },
        (failure) => console.error(`${event} subscription failed:`, failure),
      );
    void subscribe(DRAG_OVER, () => setDragOver(true));
    void subscribe(DRAG_LEAVE, () => setDragOver(false));
    void subscribe<DragDropPayload>(DRAG_DROP, ({ paths }) => {
      if (!paths || paths.length === 0) return;
      setDragOver(false);
      void handleFileRef.current(paths[0]);
    });
    return () => {
      active = false;
      for (const stop of stops) stop();
      setDragOver(false);
    };
  }, [step]);

  const browse = async () => {
    let path: string | null;
    try {
      path = await open({ filters: SESSION_FILE_FILTERS });
    } catch (failure) {
      console.error('The file dialog failed:', failure);
      return;
    }
    if (path) await handleFile(path);
  };

  const importNativeFile = async (password: string) => {
    const path = nativePath;
    setNativePath(null);
    if (path === null) return;
    setBusy(true);
    setError('');
    try {
      const content = await readTextFile(path);
      const [imported, foldersCreated, dropped = 0] = await api.importNative(content, password);
      setResult({ imported, folders_created: foldersCreated, skipped: 0, errors: droppedCredentials(dropped) });
      onImportComplete();
      changeStep(3);
    } catch (failure) {
      setError(typeof failure === 'string' ? failure : 'Import failed. Check the password.');
    } finally {
      setBusy(false);
    }
  };

  const runImport = async () => {
    const chosen = candidates.filter((c) => c.selected);
    if (chosen.length === 0) return;
    setBusy(true);
    setError('');
    try {
      setResult(await api.importExecute({ candidates: chosen }));
      onImportComplete();
      changeStep(3);
    } catch (failure) {
      setError(typeof failure === 'string' ? failure : `Import failed: ${failure}`);
    } finally {
      setBusy(false);
    }
  };

  const copySample = async () => {
    try {
      await navigator.clipboard.writeText(CSV_SAMPLE);
    } catch (failure) {
      console.warn('Copying the sample failed:', failure);
      return;
    }
    setCopied(true);
    window.clearTimeout(copiedTimer.current);
    copiedTimer.current = window.setTimeout(() => setCopied(false), COPIED_MS);
  };

  const onPageDrop = (event: DragEvent) => {
    event.preventDefault();
    setDragOver(false);
    // WebKit gives page drops no file-system path; the shell's native drop carries it
    const file = event.dataTransfer?.files?.[0] as (File & { path?: string }) | undefined;
    if (file?.path) void handleFile(file.path);
  };

  const rows = useMemo(() => (preview ? previewRows(groupCandidates(preview.candidates)) : []), [preview]);
  const count = selectedCount(candidates);
  const duplicates = duplicateCount(candidates);
  const card = importFormatCards.find((c) => c.id === format);

  const stepOne = (
    <>
      <div className="import-cards">
        {importFormatCards.map((c) => (
          <button
            key={c.id}
            type="button"
            className={`import-card${c.id === format ? ' import-card--selected' : ''}`}
            aria-pressed={c.id === format}
            onClick={() => setFormat(c.id)}
          >
            <span className="import-card-icon">{c.icon}</span>
            <span className="import-card-title">{c.title}</span>
            <span className="import-card-subtitle">{c.subtitle}</span>
          </button>
        ))}
      </div>
      {card && (
        <div className="import-guide">
          <div className="import-guide-label">{card.id === 'Csv' ? 'Format guide' : 'Export guide'}</div>
          <ol className="import-guide-steps">
            {card.steps.map((s) => (
              <li key={s}>{s}</li>
            ))}
          </ol>
          {card.id === 'Csv' && (
            <div className="import-sample">
              <pre className="import-sample-text">{CSV_SAMPLE}</pre>
              <div className="import-sample-footer">
                <span className="import-sample-caption">{CSV_SAMPLE_CAPTION}</span>
                <button type="button" className="btn btn-sm" onClick={() => void copySample()}>
                  {copied ? 'Copied' : 'Copy sample'}
                </button>
              </div>
            </div>
          )}
        </div>
      )}
      <div
        className={`import-dropzone${dragOver ? ' import-dropzone--active' : ''}`}
        data-testid="import-dropzone"
        onDragOver={(event) => {
          event.preventDefault();
          setDragOver(true);
        }}
        onDragLeave={() => setDragOver(false)}
        onDrop={onPageDrop}
      >
        <UploadIcon />
        <span className="import-dropzone-text">Or drag &amp; drop any file here</span>
        <button type="button" className="btn btn-sm" onClick={() => void browse()}>
          Browse File...
        </button>
      </div>
    </>
  );

  const notice = duplicateNotice(duplicates);
  const stepTwo = (
    <>
      <p className="import-notice">
        Passwords cannot be imported from other applications. You'll be asked to enter them on first connect.
      </p>
      {preview && preview.warnings.length > 0 && (
        <div className="import-warnings" role="status">
          {preview.warnings.map((w, i) => (
            <div key={i}>{w}</div>
          ))}
        </div>
      )}
      {duplicates > 0 && (
        <p className="import-duplicates">
          <strong>{notice.bold}</strong>
          {notice.rest}
        </p>
      )}
      <label className="import-select-all">
        <input type="checkbox" checked={allSelected(candidates)} onChange={() => setCandidates(toggleAll)} />
        Select All ({count} selected)
      </label>
      <CandidateTable
        candidates={candidates}
        rows={rows}
        widths={widths}
        onResize={(key, width) => setWidths((w) => ({ ...w, [key]: width }))}
        onToggle={(index) => setCandidates((list) => toggleOne(list, index))}
      />
    </>
  );

  const stepThree = result && (
    <div className="import-result">
      <CheckCircleIcon />
      <p className="import-result-line">Imported {plural(result.imported, 'session')}</p>
      {result.folders_created > 0 && <p className="import-result-line">Created {plural(result.folders_created, 'folder')}</p>}
      {result.skipped > 0 && <p className="import-result-line">Skipped {plural(result.skipped, 'session')}</p>}
      {result.errors.length > 0 && (
        <div className="import-result-errors">
          {result.errors.map((e, i) => (
            <div key={i}>{e}</div>
          ))}
        </div>
      )}
      <p className="import-tip">Sessions using password auth will prompt for the password on first connect.</p>
    </div>
  );

  return (
    <>
      <div
        className="dialog-overlay"
        onMouseDown={(event) => {
          if (event.target === event.currentTarget && !busy) onClose();
        }}
      >
        <div className="dialog import-dialog" role="dialog" aria-modal="true" aria-label={TITLES[step]}>
          <div className="dialog-header">
            <h2 className="dialog-title">{TITLES[step]}</h2>
            <button type="button" className="dialog-close" aria-label="Close" disabled={busy} onClick={onClose}>
              ×
            </button>
          </div>
          <div className="dialog-body">
            {error && (
              <div className="import-error" role="alert">
                <span className="import-error-mark">!</span>
                <span>{error}</span>
              </div>
            )}
            {busy ? (
              <div className="import-busy">
                <div className="loading-spinner" />
                <span>{step === 1 ? 'Parsing file…' : 'Importing sessions…'}</span>
              </div>
            ) : (
              <div className={`import-step${leaving ? ' import-step--leaving' : ''}`} key={step}>
                {step === 1 ? stepOne : step === 2 ? stepTwo : stepThree}
              </div>
            )}
          </div>
          {!busy && (
            <div className="dialog-footer">
              {step === 1 && (
                <button type="button" className="btn" onClick={onClose}>
                  Cancel
                </button>
              )}
              {step === 2 && (
                <>
                  <button type="button" className="btn" onClick={() => changeStep(1)}>
                    Back
                  </button>
                  <button type="button" className="btn btn-primary" disabled={count === 0} onClick={() => void runImport()}>
                    Import {plural(count, 'session')}
                  </button>
                </>
              )}
              {step === 3 && (
                <button type="button" className="btn btn-primary" onClick={onClose}>
                  Done
                </button>
              )}
            </div>
          )}
        </div>
      </div>
      <PasswordPrompt
        isOpen={nativePath !== null}
        onClose={() => setNativePath(null)}
        onConfirm={(password) => void importNativeFile(password)}
        title="Import Password"
        description="Enter the password for this .tarnowick file."
        minLength={1}
        confirmLabel="Import"
      />
    </>
  );
}

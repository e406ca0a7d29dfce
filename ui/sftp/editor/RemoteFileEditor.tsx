import '../../styles/sftp-editor.css';
import { lazy, Suspense, useCallback, useEffect, useRef, useState } from 'react';
import { sftpReadFile, sftpWriteFile } from '../../app/backendApi';
import { useSettingsStore } from '../../app/stores/settingsStore';
import { editorTheme, fileNameOf, languageForPath, saveShortcutHint } from './editorRules';
import { errorText } from './errorText';

export { isEditableFile } from './editableFile';
export { languageForPath } from './editorRules';

const CodeEditor = lazy(() => import('./CodeEditor'));

// Every tab keeps its browser, and with it an open editor, mounted but hidden (the `hidden`
// attribute or display none on an ancestor); Ctrl+S belongs to the editor that is shown.
const HIDDEN_ANCESTOR = '[hidden], [style*="display: none"]';

export interface RemoteFileEditorProps {
  tabId: string;
  filePath: string;
  onClose: () => void;
  connected?: boolean;
}

function FileIcon() {
  return (
    <svg width="14" height="14" viewBox="0 0 24 24" fill="none" stroke="currentColor" strokeWidth="2" aria-hidden="true">
      <path d="M14 2H6a2 2 0 0 0-2 2v16a2 2 0 0 0 2 2h12a2 2 0 0 0 2-2V8z" />
      <polyline points="14 2 14 8 20 8" />
    </svg>
  );
}

/** Modal editor of one remote text file; keeps its text across a lost SFTP connection. */
export function RemoteFileEditor({ tabId, filePath, onClose, connected = true }: RemoteFileEditorProps) {
  const [content, setContent] = useState('');
  const [savedContent, setSavedContent] = useState('');
  const [dirty, setDirty] = useState(false);
  const [loading, setLoading] = useState(true);
  const [saving, setSaving] = useState(false);
  const [loadError, setLoadError] = useState<string | null>(null);
  const [saveError, setSaveError] = useState<string | null>(null);
  const [closePrompt, setClosePrompt] = useState(false);
  const [retryCounter, setRetryCounter] = useState(0);
  const uiTheme = useSettingsStore((state) => state.settings.ui_theme);

  // Read synchronously by the save and by answers that arrive between renders.
  const requestCounter = useRef(0);
  const savingFlag = useRef(false);
  const loadedKey = useRef<string | null>(null);
  const contentRef = useRef(content);
  const savedRef = useRef(savedContent);
  const connectedRef = useRef(connected);
  contentRef.current = content;
  savedRef.current = savedContent;
  connectedRef.current = connected;
  const key = `${tabId}:${filePath}`;
  const overlayRef = useRef<HTMLDivElement>(null);

  useEffect(() => {
    let cleanedUp = false;
    const run = ++requestCounter.current;
    savingFlag.current = false;
    setSaving(false);
    const cleanUp = () => {
      cleanedUp = true;
      requestCounter.current += 1;
    };
    if (!connected) {
      setLoading(false);
      return cleanUp;
    }
    // The text in the widget belongs to this file: a reconnect must not replace the edits.
    if (loadedKey.current === key) return cleanUp;
    setLoading(true);
    setLoadError(null);
    sftpReadFile(tabId, filePath)
      .then(
        (text) => {
          if (cleanedUp || run !== requestCounter.current || !connectedRef.current) return;
          loadedKey.current = key;
          contentRef.current = text;
          savedRef.current = text;
          setContent(text);
          setSavedContent(text);
          setDirty(false);
        },
        (failure: unknown) => {
          if (cleanedUp) return;
          console.error('sftpReadFile error:', failure);
          setLoadError(errorText(failure));
        },
      )
      .finally(() => {
        if (!cleanedUp) setLoading(false);
      });
    return cleanUp;
  }, [tabId, filePath, connected, retryCounter, key]);

  const save = useCallback(async (): Promise<boolean> => {
    if (!connectedRef.current || savingFlag.current || loadedKey.current !== key) return false;
    const counter = requestCounter.current;
    const snapshot = contentRef.current;
    savingFlag.current = true;
    setSaving(true);
    setSaveError(null);
    try {
      await sftpWriteFile(tabId, filePath, snapshot);
      if (requestCounter.current !== counter || !connectedRef.current) return false;
      savedRef.current = snapshot;
      setSavedContent(snapshot);
      setDirty(contentRef.current !== snapshot);
      return contentRef.current === snapshot;
    } catch (failure) {
      if (requestCounter.current === counter && connectedRef.current) {
        console.error('sftpWriteFile error:', failure);
        setSaveError(`Failed to save: ${errorText(failure)}`);
      }
      return false;
    } finally {
      if (requestCounter.current === counter) {
        savingFlag.current = false;
        setSaving(false);
      }
    }
  }, [tabId, filePath, key]);

  useEffect(() => {
    const onKeyDown = (event: KeyboardEvent) => {
      const overlay = overlayRef.current;
      if (!overlay || overlay.closest(HIDDEN_ANCESTOR)) return;
      if ((event.ctrlKey || event.metaKey) && event.key === 's') {
        event.preventDefault();
        void save();
      }
    };
    document.addEventListener('keydown', onKeyDown);
    return () => document.removeEventListener('keydown', onKeyDown);
  }, [save]);

  const onEdit = useCallback((text: string) => {
    contentRef.current = text;
    setContent(text);
    setDirty(text !== savedRef.current);
  }, []);

  const askToClose = () => {
    if (dirty) setClosePrompt(true);
    else onClose();
  };

  const onBackdropMouseDown = (event: React.MouseEvent) => {
    if (event.target === event.currentTarget) askToClose();
  };

  if (loading) {
    return (
      <div className="dialog-overlay remote-editor-overlay">
        <div className="dialog remote-editor-small" role="dialog" aria-modal="true" aria-label="Loading file">
          <div className="dialog-body">Loading file...</div>
        </div>
      </div>
    );
  }

  if (loadError !== null) {
    return (
      <div className="dialog-overlay remote-editor-overlay">
        <div className="dialog remote-editor-small" role="dialog" aria-modal="true" aria-labelledby="remote-editor-error">
          <div className="dialog-header">
            <h2 id="remote-editor-error" className="dialog-title">
              Error
            </h2>
            <button type="button" className="dialog-close" aria-label="Close" onClick={onClose}>
              ×
            </button>
          </div>
          <div className="dialog-body">
            <p className="remote-editor-load-error">{loadError}</p>
          </div>
          <div className="dialog-footer">
            <button
              type="button"
              className="btn btn-primary"
              disabled={!connected}
              onClick={() => setRetryCounter((value) => value + 1)}
            >
              Retry
            </button>
          </div>
        </div>
      </div>
    );
  }

  const language = languageForPath(filePath);
  const theme = editorTheme(uiTheme);
  return (
    // While SFTP is lost the backdrop lets presses through: the browser's "Retry SFTP" and the
    // terminal's "Reconnect" lie beneath it, and closing first would mean dropping the edits.
    <div
      ref={overlayRef}
      className={`dialog-overlay remote-editor-overlay${connected ? '' : ' remote-editor-overlay--passthrough'}`}
      onMouseDown={onBackdropMouseDown}
    >
      <div className="dialog remote-editor" role="dialog" aria-modal="true" aria-label={fileNameOf(filePath)}>
        {closePrompt && (
          <div className="remote-editor-prompt" role="alert">
            <span>This file has unsaved changes.</span>
            <button type="button" className="btn btn-sm" onClick={() => setClosePrompt(false)}>
              Cancel
            </button>
            <button
              type="button"
              className="btn btn-sm btn-danger"
              onClick={() => {
                setClosePrompt(false);
                onClose();
              }}
            >
              Don't Save
            </button>
            <button
              type="button"
              className="btn btn-sm btn-primary"
              disabled={!connected || saving}
              onClick={async () => {
                setClosePrompt(false);
                if (await save()) onClose();
              }}
            >
              Save
            </button>
          </div>
        )}
        <div className="editor-header">
          <FileIcon />
          <span className="editor-filename">
            {dirty && <span className="remote-editor-dirty">*</span>}
            {fileNameOf(filePath)}
          </span>
          <span className="remote-editor-language">{language.toUpperCase()}</span>
          <span className="remote-editor-hint">{saveShortcutHint(navigator.platform)}</span>
          <button
            type="button"
            className="btn btn-sm btn-primary"
            disabled={!connected || !dirty || saving}
            onClick={() => void save()}
          >
            {saving ? 'Saving...' : 'Save'}
          </button>
          <button type="button" className="dialog-close" aria-label="Close editor" onClick={askToClose}>
            ×
          </button>
        </div>
        <div className="remote-editor-path" title={filePath}>
          {filePath}
        </div>
        {!connected && (
          <div className="remote-editor-status" role="status">
            SFTP disconnected. Your edits are preserved; saving is available after reconnection.
          </div>
        )}
        {saveError !== null && (
          <div className="remote-editor-save-error" role="alert">
            <span>{saveError}</span>
            <button type="button" className="dialog-close" aria-label="Dismiss" onClick={() => setSaveError(null)}>
              ×
            </button>
          </div>
        )}
        <Suspense fallback={<div className="remote-editor-code" />}>
          <CodeEditor value={content} language={language} theme={theme} onChange={onEdit} />
        </Suspense>
      </div>
    </div>
  );
}

import { useEffect, useState } from 'react';
import { defaultSessionLogsDir, openSessionLogsDir } from '../app/backendApi';
import { open } from '../app/shell';
import { settingsStore } from '../app/stores/settingsStore';
import { errorText } from './terminalText';
import './sessionLogging.css';

/**
 * Switches session logs on and off and picks their folder. The folder is checked by the back
 * end when a log starts or the folder is opened; each tab reads both settings when it connects.
 */
export function SessionLoggingSection() {
  const logging = settingsStore((state) => state.settings.session_logging);
  const logDir = settingsStore((state) => state.settings.session_log_dir);
  const updateSettings = settingsStore((state) => state.updateSettings);
  const [defaultDir, setDefaultDir] = useState('');
  const [error, setError] = useState('');

  // the section is built afresh each time the settings dialog opens
  useEffect(() => {
    let current = true;
    defaultSessionLogsDir().then(
      (dir) => {
        if (current) setDefaultDir(dir ?? '');
      },
      (failure: unknown) => {
        if (current) setError(errorText(failure));
      },
    );
    return () => {
      current = false;
    };
  }, []);

  const change = async () => {
    setError('');
    const start = logDir || defaultDir;
    try {
      const picked = await open(start ? { directory: true, defaultPath: start } : { directory: true });
      if (typeof picked === 'string' && picked !== '') updateSettings({ session_log_dir: picked });
    } catch (failure) {
      setError(errorText(failure));
    }
  };

  const openFolder = async () => {
    setError('');
    try {
      await openSessionLogsDir(logDir || null);
    } catch (failure) {
      setError(errorText(failure));
    }
  };

  const shown = logDir || defaultDir;

  return (
    <div className="session-logging-section">
      <div className="settings-section-label">Session Logging</div>
      <div className="form-group">
        <label className="settings-checkbox">
          <input
            id="settings-session-logging"
            type="checkbox"
            checked={logging}
            onChange={(event) => updateSettings({ session_logging: event.target.checked })}
          />
          Log terminal output to files
        </label>
        <p className="settings-hint">
          Each SSH tab saves everything it shows to a plain-text .log file, starting with its next connection.
          Full-screen programs such as vim, top, less and man are left out. Logs can contain sensitive output, so keep
          the folder private.
        </p>
      </div>
      <div className="form-group">
        <div className="form-label" id="settings-log-dir-label">
          Log Folder
        </div>
        <code
          className="settings-path"
          id="settings-log-dir"
          aria-labelledby="settings-log-dir-label"
          title={shown || undefined}
        >
          {shown || 'Default folder'}
        </code>
        <div className="settings-path-actions">
          <button
            type="button"
            id="settings-log-dir-change"
            className="settings-btn settings-btn--secondary"
            onClick={() => void change()}
          >
            Change…
          </button>
          {logDir !== '' && (
            <button
              type="button"
              id="settings-log-dir-default"
              className="settings-btn settings-btn--secondary"
              onClick={() => {
                setError('');
                updateSettings({ session_log_dir: '' });
              }}
            >
              Use default
            </button>
          )}
          <button
            type="button"
            id="settings-log-dir-open"
            className="settings-btn settings-btn--secondary"
            onClick={() => void openFolder()}
          >
            Open folder
          </button>
        </div>
        {error && (
          <div className="settings-result settings-result--error" id="settings-log-error" role="alert">
            {error}
          </div>
        )}
      </div>
    </div>
  );
}

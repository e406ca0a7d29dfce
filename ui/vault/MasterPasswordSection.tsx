import { useCallback, useEffect, useRef, useState } from 'react';
import {
  changeMasterPassword,
  disableAutoUnlock,
  enableAutoUnlock,
  getAutoUnlockEnabled,
  getPasswordHint,
  setMasterPasswordUnlocked,
  setPasswordHint,
} from '../app/backendApi';
import { PasswordInput } from '../app/widgets/PasswordInput';
import { errorText } from './errorText';
import { PasswordStrengthMeter } from './PasswordStrengthMeter';

type FormMode = 'none' | 'change' | 'forgot' | 'hint';
type AutoUnlock = 'unknown' | 'on' | 'off';
type Outcome = { kind: 'idle' } | { kind: 'success' | 'error'; message: string };

const IDLE: Outcome = { kind: 'idle' };
const MIN_LENGTH = 8;

function newPasswordProblem(password: string, confirmation: string): string | null {
  if (password.length < MIN_LENGTH) return 'New password must be at least 8 characters.';
  if (password !== confirmation) return 'New passwords do not match.';
  return null;
}

/** The Master Password section of the settings: auto-unlock, password change, hint. */
export function MasterPasswordSection() {
  const [mode, setMode] = useState<FormMode>('none');
  const [current, setCurrent] = useState('');
  const [newPassword, setNewPassword] = useState('');
  const [confirmation, setConfirmation] = useState('');
  const [hint, setHint] = useState('');
  const [hintLoaded, setHintLoaded] = useState(false);
  const [result, setResult] = useState<Outcome>(IDLE);
  const [busy, setBusy] = useState(false);
  const [autoUnlock, setAutoUnlock] = useState<AutoUnlock>('unknown');
  const [turnOffOpen, setTurnOffOpen] = useState(false);
  const [turnOffPassword, setTurnOffPassword] = useState('');
  const [auError, setAuError] = useState('');
  const [auBusy, setAuBusy] = useState(false);
  // a late hint answer must not overwrite what the user typed meanwhile
  const hintTyped = useRef(false);
  const hintRequest = useRef(0);

  const readAutoUnlock = useCallback(async () => {
    try {
      setAutoUnlock((await getAutoUnlockEnabled()) ? 'on' : 'off');
    } catch (caught) {
      setAutoUnlock('unknown');
      setAuError(errorText(caught, "Couldn't read the auto-unlock status."));
    }
  }, []);

  useEffect(() => {
    void readAutoUnlock();
  }, [readAutoUnlock]);

  useEffect(() => {
    const request = ++hintRequest.current;
    if (mode === 'none') return;
    hintTyped.current = false;
    setHintLoaded(false);
    getPasswordHint().then(
      (stored) => {
        if (request !== hintRequest.current || hintTyped.current) return;
        setHint(stored ?? '');
        setHintLoaded(true);
      },
      () => {
        if (request !== hintRequest.current || hintTyped.current) return;
        setHint('');
      },
    );
  }, [mode]);

  const typeHint = (value: string) => {
    hintTyped.current = true;
    setHint(value);
    setHintLoaded(true);
  };

  const hintArgument = () => (hintLoaded ? hint.trim() : null);

  const cancel = () => {
    setMode('none');
    setCurrent('');
    setNewPassword('');
    setConfirmation('');
    setHint('');
    setHintLoaded(false);
    setResult(IDLE);
  };

  const submitChange = async () => {
    setResult(IDLE);
    const problem = newPasswordProblem(newPassword, confirmation);
    if (problem) {
      setResult({ kind: 'error', message: problem });
      return;
    }
    setBusy(true);
    try {
      await changeMasterPassword(current, newPassword, hintArgument());
      setResult({ kind: 'success', message: 'Master password updated. Saved credentials were re-encrypted.' });
      setCurrent('');
      setNewPassword('');
      setConfirmation('');
    } catch (caught) {
      setResult({ kind: 'error', message: errorText(caught, 'Failed to change password.') });
    }
    setBusy(false);
  };

  const submitForgot = async () => {
    setResult(IDLE);
    const problem = newPasswordProblem(newPassword, confirmation);
    if (problem) {
      setResult({ kind: 'error', message: problem });
      return;
    }
    setBusy(true);
    try {
      await setMasterPasswordUnlocked(newPassword, hintArgument());
      setResult({ kind: 'success', message: 'New master password set. Your saved passwords were kept.' });
      setNewPassword('');
      setConfirmation('');
    } catch (caught) {
      setResult({ kind: 'error', message: errorText(caught, 'Failed to set the new password.') });
    }
    setBusy(false);
  };

  const submitHint = async () => {
    setResult(IDLE);
    setBusy(true);
    const trimmed = hint.trim();
    const sent = trimmed === '' ? null : trimmed;
    try {
      await setPasswordHint(sent);
      setResult({ kind: 'success', message: sent === null ? 'Hint cleared.' : 'Hint saved.' });
    } catch (caught) {
      setResult({ kind: 'error', message: errorText(caught, 'Failed to save hint.') });
    }
    setBusy(false);
  };

  const turnOn = async () => {
    setAuError('');
    setAuBusy(true);
    let failure: string | null = null;
    try {
      await enableAutoUnlock();
    } catch (caught) {
      failure = errorText(caught, 'Failed to turn on auto-unlock.');
    }
    // what is stored once the call has settled, whatever it answered
    await readAutoUnlock();
    if (failure !== null) setAuError(failure);
    setAuBusy(false);
  };

  const closeTurnOff = () => {
    setTurnOffOpen(false);
    setTurnOffPassword('');
    setAuError('');
  };

  const turnOff = async () => {
    setAuError('');
    setAuBusy(true);
    try {
      await disableAutoUnlock(turnOffPassword);
      closeTurnOff();
      await readAutoUnlock();
    } catch (caught) {
      setAuError(errorText(caught, 'Failed to turn off auto-unlock.'));
    }
    setAuBusy(false);
  };

  const openForgotFromPanel = () => {
    closeTurnOff();
    setNewPassword('');
    setConfirmation('');
    setResult(IDLE);
    setMode('forgot');
  };

  const statusText =
    autoUnlock === 'on' ? 'On' : autoUnlock === 'off' ? 'Off' : auError !== '' ? 'Unknown' : '…';

  const newPasswordFields = (newId: string, confirmId: string, hintId: string) => (
    <>
      <div className="form-group">
        <label className="form-label" htmlFor={newId}>
          New Password
        </label>
        <PasswordInput
          id={newId}
          value={newPassword}
          onChange={setNewPassword}
          placeholder="At least 8 characters"
          disabled={busy}
        />
        <PasswordStrengthMeter password={newPassword} />
      </div>
      <div className="form-group">
        <label className="form-label" htmlFor={confirmId}>
          Confirm New Password
        </label>
        <PasswordInput
          id={confirmId}
          value={confirmation}
          onChange={setConfirmation}
          placeholder="Re-enter new password"
          disabled={busy}
        />
      </div>
      <div className="form-group">
        <label className="form-label" htmlFor={hintId}>
          Password Hint (optional)
        </label>
        <input
          id={hintId}
          className="form-input"
          type="text"
          value={hint}
          onChange={(event) => typeHint(event.target.value)}
          placeholder="e.g. my first pet's name"
          maxLength={200}
          disabled={busy}
        />
        <p className="settings-hint">
          Shown on the unlock screen. Stored in plain text — don&apos;t include the password itself.
        </p>
      </div>
    </>
  );

  const cancelButton = (
    <button type="button" className="settings-btn settings-btn--secondary" disabled={busy} onClick={cancel}>
      Cancel
    </button>
  );

  return (
    <>
      <div className="settings-section-label">Master Password</div>

      <div className="form-group">
        <div className="settings-status-row">
          <span className="form-label">Auto-unlock on this device</span>
          <span className="settings-status-value">{statusText}</span>
          {autoUnlock === 'on' && !turnOffOpen && (
            <button
              type="button"
              className="settings-btn settings-btn--secondary"
              disabled={auBusy}
              onClick={() => {
                setAuError('');
                setTurnOffOpen(true);
              }}
            >
              Turn off…
            </button>
          )}
          {autoUnlock === 'off' && (
            <button
              type="button"
              className="settings-btn settings-btn--secondary"
              disabled={auBusy}
              onClick={() => void turnOn()}
            >
              {auBusy ? 'Turning on...' : 'Turn on'}
            </button>
          )}
        </div>
        <p className="settings-hint">
          When on, Tarnowick opens without asking for your master password on this device.
        </p>
        {turnOffOpen && (
          <>
            <div className="settings-result settings-result--warning">
              After this, Tarnowick will ask for your master password every time it starts. If you don&apos;t know
              it,{' '}
              <button type="button" className="settings-inline-link" onClick={openForgotFromPanel}>
                set a new master password
              </button>{' '}
              first.
            </div>
            <div className="form-group" style={{ marginTop: 10 }}>
              <label className="form-label" htmlFor="au-password">
                Master Password
              </label>
              <PasswordInput
                id="au-password"
                value={turnOffPassword}
                onChange={setTurnOffPassword}
                placeholder="Current master password"
                disabled={auBusy}
              />
            </div>
            <div className="settings-actions">
              <button type="button" className="settings-btn settings-btn--secondary" onClick={closeTurnOff}>
                Cancel
              </button>
              <button
                type="button"
                className="settings-btn settings-btn--primary"
                disabled={auBusy || turnOffPassword === ''}
                onClick={() => void turnOff()}
              >
                {auBusy ? 'Saving...' : 'Turn off auto-unlock'}
              </button>
            </div>
          </>
        )}
        {auError !== '' && <div className="settings-result settings-result--error">{auError}</div>}
      </div>

      {mode === 'none' && (
        <div className="settings-actions">
          <button type="button" className="settings-btn settings-btn--secondary" onClick={() => setMode('change')}>
            Change password
          </button>
          <button type="button" className="settings-btn settings-btn--secondary" onClick={() => setMode('hint')}>
            Edit hint only
          </button>
        </div>
      )}

      {mode === 'change' && (
        <>
          <div className="form-group">
            <label className="form-label" htmlFor="mp-current">
              Current Password
            </label>
            <PasswordInput
              id="mp-current"
              value={current}
              onChange={setCurrent}
              placeholder="Current master password"
              disabled={busy}
            />
          </div>
          <div className="settings-actions">
            <button
              type="button"
              className="settings-btn settings-btn--secondary"
              disabled={busy}
              onClick={() => {
                setCurrent('');
                setResult(IDLE);
                setMode('forgot');
              }}
            >
              Forgot your current password?
            </button>
          </div>
          {newPasswordFields('mp-new', 'mp-confirm', 'mp-hint-change')}
          <div className="settings-actions">
            {cancelButton}
            <button
              type="button"
              className="settings-btn settings-btn--primary"
              disabled={busy || current === '' || newPassword === ''}
              onClick={() => void submitChange()}
            >
              {busy ? 'Saving...' : 'Change password'}
            </button>
          </div>
        </>
      )}

      {mode === 'forgot' && (
        <>
          <p className="settings-hint">
            Tarnowick is unlocked on this device, so you can set a new master password without the old one. Your
            saved passwords are kept.
          </p>
          {newPasswordFields('mp-new-forgot', 'mp-confirm-forgot', 'mp-hint-forgot')}
          <div className="settings-actions">
            {cancelButton}
            <button
              type="button"
              className="settings-btn settings-btn--primary"
              disabled={busy || newPassword === '' || confirmation === ''}
              onClick={() => void submitForgot()}
            >
              {busy ? 'Saving...' : 'Set new password'}
            </button>
          </div>
        </>
      )}

      {mode === 'hint' && (
        <>
          <div className="form-group">
            <label className="form-label" htmlFor="mp-hint-only">
              Password Hint
            </label>
            <input
              id="mp-hint-only"
              className="form-input"
              type="text"
              value={hint}
              onChange={(event) => typeHint(event.target.value)}
              placeholder="e.g. my first pet's name"
              maxLength={200}
              disabled={busy}
            />
            <p className="settings-hint">
              Shown on the unlock screen. Leave empty to remove. Stored in plain text — don&apos;t include the
              password itself.
            </p>
          </div>
          <div className="settings-actions">
            {cancelButton}
            <button
              type="button"
              className="settings-btn settings-btn--primary"
              disabled={busy}
              onClick={() => void submitHint()}
            >
              {busy ? 'Saving...' : 'Save hint'}
            </button>
          </div>
        </>
      )}

      {result.kind !== 'idle' && (
        <div className={`settings-result settings-result--${result.kind}`}>{result.message}</div>
      )}
    </>
  );
}

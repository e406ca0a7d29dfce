import { useEffect, useId, useState } from 'react';
import type { FormEvent } from 'react';
import {
  forceResetMasterPassword,
  getPasswordHint,
  rememberPassword,
  setupMasterPassword,
  unlockStore,
} from '../app/backendApi';
import { PasswordInput } from '../app/widgets/PasswordInput';
import { errorText } from './errorText';
import { PasswordStrengthMeter } from './PasswordStrengthMeter';

export type MasterPasswordMode = 'setup' | 'unlock';

export interface MasterPasswordScreenProps {
  mode: MasterPasswordMode;
  onUnlocked: () => void;
  onReset: () => void;
}

const MIN_LENGTH = 8;

export function MasterPasswordScreen({ mode, onUnlocked, onReset }: MasterPasswordScreenProps) {
  const [password, setPassword] = useState('');
  const [confirmation, setConfirmation] = useState('');
  const [hint, setHint] = useState('');
  const [remember, setRemember] = useState(true);
  const [error, setError] = useState('');
  const [busy, setBusy] = useState(false);
  const [storedHint, setStoredHint] = useState<string | null>(null);
  const [hintShown, setHintShown] = useState(false);
  const [confirmingReset, setConfirmingReset] = useState(false);
  const [resetBusy, setResetBusy] = useState(false);
  const ids = useId();

  useEffect(() => {
    // only the screen's first mode counts: after a reset it is in set-up mode and needs no hint
    if (mode !== 'unlock') return;
    let active = true;
    getPasswordHint().then(
      (answer) => {
        if (active) setStoredHint(answer ? answer : null);
      },
      () => {
        if (active) setStoredHint(null);
      },
    );
    return () => {
      active = false;
    };
  }, []);

  const finish = async () => {
    if (remember) {
      try {
        await rememberPassword();
      } catch {
        // the vault stays open without a remembered key; the settings show the real state
      }
    }
    setPassword('');
    setConfirmation('');
    setHint('');
    onUnlocked();
  };

  const submitSetup = async () => {
    if (password.length < MIN_LENGTH) {
      setError('Password must be at least 8 characters.');
      return;
    }
    if (confirmation !== password) {
      setError('Passwords do not match.');
      return;
    }
    setBusy(true);
    try {
      const trimmed = hint.trim();
      await setupMasterPassword(password, trimmed === '' ? null : trimmed);
      await finish();
    } catch (caught) {
      setError(errorText(caught, 'Failed to set master password.'));
    }
    setBusy(false);
  };

  const submitUnlock = async () => {
    setBusy(true);
    try {
      if (await unlockStore(password)) {
        await finish();
      } else {
        setError('Wrong password. Try again.');
        setPassword('');
      }
    } catch (caught) {
      setError(errorText(caught, 'Failed to unlock.'));
    }
    setBusy(false);
  };

  const submit = (event: FormEvent) => {
    event.preventDefault();
    if (busy || password === '') return;
    setError('');
    void (mode === 'setup' ? submitSetup() : submitUnlock());
  };

  const reset = async () => {
    setResetBusy(true);
    try {
      await forceResetMasterPassword();
      setConfirmingReset(false);
      onReset();
    } catch (caught) {
      setError(errorText(caught, 'Failed to reset.'));
      setConfirmingReset(false);
    }
    setResetBusy(false);
  };

  const errorBox = error !== '' && <div className="master-password-error">{error}</div>;

  if (confirmingReset) {
    return (
      <div className="master-password-screen">
        <div
          className="master-password-card"
          role="alertdialog"
          aria-modal="true"
          aria-labelledby={`${ids}-reset-title`}
          aria-describedby={`${ids}-reset-text`}
        >
          <div className="master-password-brand">Tarnowick</div>
          <h2 id={`${ids}-reset-title`} className="master-password-title">
            Forgot your password?
          </h2>
          <p id={`${ids}-reset-text`} className="master-password-reset-text">
            Resetting will permanently delete all saved passwords. Your sessions and folders will be kept, but
            you&apos;ll need to re-enter passwords on first connect.
          </p>
          <p className="master-password-reset-question">Continue with reset?</p>
          {errorBox}
          <div className="master-password-reset-actions">
            <button type="button" className="btn" disabled={resetBusy} onClick={() => setConfirmingReset(false)}>
              Cancel
            </button>
            <button type="button" className="btn btn-danger" disabled={resetBusy} onClick={() => void reset()}>
              {resetBusy ? 'Resetting...' : 'Reset'}
            </button>
          </div>
        </div>
      </div>
    );
  }

  const setup = mode === 'setup';
  const titleId = `${ids}-title`;
  return (
    <div className="master-password-screen">
      <div className="master-password-card" role="dialog" aria-modal="true" aria-labelledby={titleId}>
        <div className="master-password-brand">Tarnowick</div>
        <h2 id={titleId} className="master-password-title">
          {setup ? 'Set Master Password' : 'Enter Master Password'}
        </h2>
        <p className="master-password-subtitle">
          {setup
            ? 'Create a master password to encrypt your saved credentials with AES-256. If you forget this password, saved credentials cannot be recovered.'
            : 'Enter your master password to unlock your saved sessions.'}
        </p>
        <form className="master-password-form" onSubmit={submit} noValidate>
          <div className="form-group">
            <label className="form-label" htmlFor={`${ids}-password`}>
              {setup ? 'Master Password' : 'Password'}
            </label>
            <PasswordInput
              id={`${ids}-password`}
              value={password}
              onChange={setPassword}
              placeholder="Enter password"
              autoFocus
              disabled={busy}
            />
            {setup && <PasswordStrengthMeter password={password} />}
          </div>
          {setup && (
            <>
              <div className="form-group">
                <label className="form-label" htmlFor={`${ids}-confirm`}>
                  Confirm Password
                </label>
                <PasswordInput
                  id={`${ids}-confirm`}
                  value={confirmation}
                  onChange={setConfirmation}
                  placeholder="Confirm password"
                />
              </div>
              <div className="form-group">
                <label className="form-label" htmlFor={`${ids}-hint`}>
                  Password Hint (optional)
                </label>
                <input
                  id={`${ids}-hint`}
                  className="form-input"
                  type="text"
                  value={hint}
                  onChange={(event) => setHint(event.target.value)}
                  placeholder="e.g. my first pet's name"
                  maxLength={200}
                />
                <p className="settings-hint">
                  Shown on the unlock screen to help you remember. Stored in plain text — don&apos;t include the
                  password itself.
                </p>
              </div>
            </>
          )}
          {errorBox}
          <label className="master-password-remember">
            <input type="checkbox" checked={remember} onChange={(event) => setRemember(event.target.checked)} />
            Remember on this device
          </label>
          <button
            type="submit"
            className="btn btn-primary master-password-submit"
            disabled={busy || password === ''}
          >
            {busy ? 'Please wait...' : setup ? 'Set Password' : 'Unlock'}
          </button>
        </form>
        {!setup && storedHint !== null && (
          <div className="master-password-hint-row">
            {hintShown ? (
              <div className="master-password-hint">
                <span className="master-password-hint-label">Hint:</span> {storedHint}
              </div>
            ) : (
              <button type="button" className="master-password-hint-toggle" onClick={() => setHintShown(true)}>
                Show hint
              </button>
            )}
          </div>
        )}
        {!setup && (
          <button
            type="button"
            className="master-password-forgot"
            onClick={() => {
              setError('');
              setConfirmingReset(true);
            }}
          >
            Forgot password?
          </button>
        )}
      </div>
    </div>
  );
}

import { useEffect, useId, useState } from 'react';
import type { FormEvent, ReactNode } from 'react';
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

interface CardProps {
  role: 'dialog' | 'alertdialog';
  titleId: string;
  title: string;
  describedBy?: string;
  children: ReactNode;
}

/** The full-window card every view of the screen is drawn on. */
function Card({ role, titleId, title, describedBy, children }: CardProps) {
  return (
    <div className="master-password-screen">
      <div
        className="master-password-card"
        role={role}
        aria-modal="true"
        aria-labelledby={titleId}
        aria-describedby={describedBy}
      >
        <div className="master-password-brand">Tarnowick</div>
        <h2 id={titleId} className="master-password-title">
          {title}
        </h2>
        {children}
      </div>
    </div>
  );
}

function rememberFailureText(caught: unknown): string {
  const reason = errorText(caught, '');
  return reason === '' ? 'Not remembered on this device.' : `Not remembered on this device: ${reason}`;
}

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
  // set when the vault opened but remembering it on this device failed: why, until Continue
  const [rememberFailure, setRememberFailure] = useState<string | null>(null);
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
    let failure: string | null = null;
    if (remember) {
      try {
        await rememberPassword();
      } catch (caught) {
        failure = rememberFailureText(caught);
      }
    }
    setPassword('');
    setConfirmation('');
    setHint('');
    // the vault is open either way; a failure waits for the user to have read it
    if (failure === null) onUnlocked();
    else setRememberFailure(failure);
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
  const setup = mode === 'setup';
  const titleId = `${ids}-title`;
  const title = setup ? 'Set Master Password' : 'Enter Master Password';

  if (rememberFailure !== null) {
    return (
      <Card role="dialog" titleId={titleId} title={title}>
        <div className="master-password-error" role="alert">
          {rememberFailure}
        </div>
        <p className="master-password-subtitle">
          The vault is open. Auto-unlock stays off until you turn it on in the settings.
        </p>
        <button type="button" className="btn btn-primary master-password-submit" autoFocus onClick={onUnlocked}>
          Continue
        </button>
      </Card>
    );
  }

  if (confirmingReset) {
    return (
      <Card
        role="alertdialog"
        titleId={`${ids}-reset-title`}
        title="Forgot your password?"
        describedBy={`${ids}-reset-text`}
      >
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
      </Card>
    );
  }

  return (
    <Card role="dialog" titleId={titleId} title={title}>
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
    </Card>
  );
}

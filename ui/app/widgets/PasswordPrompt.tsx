import { useEffect, useId, useRef, useState } from 'react';
import { ModalDialog } from './ModalDialog';
import { PasswordField, PasswordInput } from './PasswordInput';

export interface PasswordPromptProps {
  isOpen: boolean;
  onClose: () => void;
  onConfirm: (password: string) => void;
  title: string;
  description?: string;
  minLength?: number;
  confirmLabel?: string;
  requireConfirmation?: boolean;
  /** Shown in the error line when the prompt opens, e.g. why the last password was refused. */
  initialError?: string;
}

const FOCUS_DELAY_MS = 50;

export function passwordTooShortMessage(minLength: number): string {
  return `Password must be at least ${minLength} character${minLength === 1 ? '' : 's'}.`;
}

/**
 * Asks for one password. It never closes itself; the caller clears `isOpen`. The typed text
 * goes to `onConfirm` and is then dropped from the prompt's state.
 */
export function PasswordPrompt({ isOpen, ...props }: PasswordPromptProps) {
  // mounted only while open, so every opening starts with empty fields and no error
  return isOpen ? <PasswordPromptDialog {...props} /> : null;
}

function PasswordPromptDialog({
  onClose,
  onConfirm,
  title,
  description,
  minLength = 8,
  confirmLabel = 'Confirm',
  requireConfirmation = false,
  initialError = '',
}: Omit<PasswordPromptProps, 'isOpen'>) {
  const [password, setPassword] = useState('');
  const [confirmation, setConfirmation] = useState('');
  const [shown, setShown] = useState(false);
  const [error, setError] = useState(initialError);
  const passwordRef = useRef<HTMLInputElement>(null);
  const ids = useId();
  const passwordId = `${ids}-password`;
  const confirmId = `${ids}-confirm`;

  useEffect(() => {
    const timer = window.setTimeout(() => passwordRef.current?.focus(), FOCUS_DELAY_MS);
    return () => window.clearTimeout(timer);
  }, []);

  const submit = () => {
    setError('');
    // length in UTF-16 code units, as the back end's own checks count it
    if (password.length < minLength) {
      setError(passwordTooShortMessage(minLength));
      return;
    }
    if (requireConfirmation && confirmation !== password) {
      setError('Passwords do not match.');
      return;
    }
    const typed = password;
    setPassword('');
    setConfirmation('');
    setShown(false);
    onConfirm(typed);
  };

  return (
    <ModalDialog title={title} onClose={onClose} maxWidth={420}>
      <form
        style={{ display: 'flex', flexDirection: 'column', flex: 1, minHeight: 0 }}
        onSubmit={(event) => {
          event.preventDefault();
          submit();
        }}
      >
        <div className="dialog-body">
          {description && <p className="password-prompt-description">{description}</p>}
          <div className="form-group">
            <label className="form-label" htmlFor={passwordId}>
              Password
            </label>
            <PasswordField
              ref={passwordRef}
              id={passwordId}
              value={password}
              onChange={setPassword}
              placeholder="Enter password"
              autoComplete="off"
              shown={shown}
              onToggleShown={() => setShown((s) => !s)}
            />
          </div>
          {requireConfirmation && (
            <div className="form-group">
              <label className="form-label" htmlFor={confirmId}>
                Confirm Password
              </label>
              <PasswordInput
                id={confirmId}
                value={confirmation}
                onChange={setConfirmation}
                placeholder="Confirm password"
              />
            </div>
          )}
          {error && (
            <p className="password-prompt-error" role="alert">
              {error}
            </p>
          )}
        </div>
        <div className="dialog-footer">
          <button type="button" className="btn" onClick={onClose}>
            Cancel
          </button>
          <button type="submit" className="btn btn-primary" disabled={password === ''}>
            {confirmLabel}
          </button>
        </div>
      </form>
    </ModalDialog>
  );
}

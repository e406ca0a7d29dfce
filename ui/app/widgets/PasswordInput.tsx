import { forwardRef, useState } from 'react';
import type { KeyboardEventHandler } from 'react';
import { EyeIcon, EyeOffIcon } from './icons';

export interface PasswordInputProps {
  value: string;
  onChange: (value: string) => void;
  placeholder?: string;
  autoFocus?: boolean;
  disabled?: boolean;
  id?: string;
}

interface PasswordFieldProps extends PasswordInputProps {
  shown: boolean;
  onToggleShown: () => void;
  autoComplete?: string;
  onKeyDown?: KeyboardEventHandler<HTMLInputElement>;
}

/** The field with its show/hide toggle; the caller owns the shown flag. */
export const PasswordField = forwardRef<HTMLInputElement, PasswordFieldProps>(function PasswordField(
  { value, onChange, placeholder, autoFocus, disabled, id, shown, onToggleShown, autoComplete, onKeyDown },
  ref,
) {
  return (
    <div className="password-input-wrapper">
      <input
        ref={ref}
        id={id}
        className="form-input"
        type={shown ? 'text' : 'password'}
        value={value}
        onChange={(event) => onChange(event.target.value)}
        onKeyDown={onKeyDown}
        placeholder={placeholder}
        autoFocus={autoFocus}
        disabled={disabled}
        autoComplete={autoComplete}
        spellCheck={false}
      />
      <button
        type="button"
        className="password-toggle"
        aria-label={shown ? 'Hide password' : 'Show password'}
        disabled={disabled}
        // keeps the caret in the field
        onMouseDown={(event) => event.preventDefault()}
        onClick={onToggleShown}
      >
        {shown ? <EyeOffIcon /> : <EyeIcon />}
      </button>
    </div>
  );
});

export function PasswordInput(props: PasswordInputProps) {
  const [shown, setShown] = useState(false);
  return <PasswordField {...props} shown={shown} onToggleShown={() => setShown((s) => !s)} />;
}

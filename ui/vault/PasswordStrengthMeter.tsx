// The themes have no inset token yet; the fallback keeps empty bars visible on both.
const EMPTY_BAR = 'var(--color-bg-inset, var(--color-bg-active))';

const LEVELS: Record<number, { label: string; color: string } | undefined> = {
  1: { label: 'Weak', color: 'var(--color-error)' },
  2: { label: 'Fair', color: '#f59e0b' },
  3: { label: 'Good', color: '#eab308' },
  4: { label: 'Strong', color: '#22c55e' },
};

/** 0 to 4; lengths in UTF-16 code units, like every length rule of the UI. */
export function passwordStrength(password: string): number {
  let score = 0;
  if (password.length >= 8) score += 1;
  if (password.length >= 12) score += 1;
  if (/[A-Z]/.test(password) && /[a-z]/.test(password)) score += 1;
  if (/[0-9]/.test(password)) score += 1;
  if (/[^A-Za-z0-9]/.test(password)) score += 1;
  return Math.min(score, 4);
}

export function PasswordStrengthMeter({ password }: { password: string }) {
  if (password === '') return null;
  const score = passwordStrength(password);
  const level = LEVELS[score];
  return (
    <div className="password-strength">
      <div className="password-strength-bars">
        {[1, 2, 3, 4].map((bar) => (
          <div
            key={bar}
            className="password-strength-bar"
            data-filled={level && bar <= score ? 'true' : 'false'}
            style={{ background: level && bar <= score ? level.color : EMPTY_BAR }}
          />
        ))}
      </div>
      <span className="password-strength-label" style={level ? { color: level.color } : undefined}>
        {level?.label ?? ''}
      </span>
    </div>
  );
}

import type { ReactNode } from 'react';

/** A settings field: its label above its control. */
export function SettingsField({ id, label, children }: { id: string; label: string; children: ReactNode }) {
  return (
    <div className="form-group">
      <label className="form-label" htmlFor={id}>
        {label}
      </label>
      {children}
    </div>
  );
}

import { useId } from 'react';

/** Why an export did not happen. Closes on its ×, "OK" and the backdrop only. */
export function ExportAlert({ message, onClose }: { message: string; onClose: () => void }) {
  const titleId = useId();
  return (
    <div className="dialog-overlay" onClick={onClose}>
      <div
        className="dialog"
        role="alertdialog"
        aria-modal="true"
        aria-labelledby={titleId}
        style={{ maxWidth: 400 }}
        onClick={(event) => event.stopPropagation()}
      >
        <div className="dialog-header">
          <h2 className="dialog-title" id={titleId}>
            Export
          </h2>
          <button type="button" className="dialog-close" aria-label="Close" onClick={onClose}>
            ×
          </button>
        </div>
        <div className="dialog-body">
          <p style={{ margin: 0, color: 'var(--color-error, #f44)', fontSize: 13, lineHeight: 1.5 }}>{message}</p>
        </div>
        <div className="dialog-footer">
          <button type="button" className="btn btn-primary" onClick={onClose}>
            OK
          </button>
        </div>
      </div>
    </div>
  );
}

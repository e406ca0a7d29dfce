import { useId, type ReactNode } from 'react';

export interface ModalDialogProps {
  title: string;
  onClose: () => void;
  maxWidth: number;
  className?: string;
  /** Off for dialogs that close only through their buttons, × and backdrop. */
  closeOnEscape?: boolean;
  children: ReactNode;
}

/**
 * The frame of a small modal dialog that closes on Escape, on its × and on a press on the
 * backdrop: the overlay, the titled header, and the caller's body and footer.
 */
export function ModalDialog({ title, onClose, maxWidth, className, closeOnEscape = true, children }: ModalDialogProps) {
  const titleId = `${useId()}-title`;
  return (
    <div
      className="dialog-overlay"
      onMouseDown={(event) => {
        if (event.target === event.currentTarget) onClose();
      }}
    >
      <div
        className={className ? `dialog ${className}` : 'dialog'}
        role="dialog"
        aria-modal="true"
        aria-labelledby={titleId}
        style={{ maxWidth }}
        onKeyDown={(event) => {
          if (closeOnEscape && event.key === 'Escape') {
            event.stopPropagation();
            onClose();
          }
        }}
      >
        <div className="dialog-header">
          <h2 id={titleId} className="dialog-title">
            {title}
          </h2>
          <button type="button" className="dialog-close" aria-label="Close" onClick={onClose}>
            ×
          </button>
        </div>
        {children}
      </div>
    </div>
  );
}

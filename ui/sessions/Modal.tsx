import { useId, type CSSProperties, type ReactNode } from 'react';

/** Modal frame: a press on the backdrop itself, the × and the caller's Cancel close it. */
export function Modal({
  title,
  onClose,
  className = 'dialog',
  style,
  children,
  footer,
}: {
  title: ReactNode;
  onClose: () => void;
  className?: string;
  style?: CSSProperties;
  children: ReactNode;
  footer?: ReactNode;
}) {
  const titleId = useId();
  return (
    <div
      className="dialog-overlay"
      onMouseDown={(e) => {
        if (e.target === e.currentTarget) onClose();
      }}
    >
      <div className={className} role="dialog" aria-modal="true" aria-labelledby={titleId} style={style}>
        <div className="dialog-header">
          <h2 className="dialog-title" id={titleId}>
            {title}
          </h2>
          <button type="button" className="dialog-close" aria-label="Close" onClick={onClose}>
            ×
          </button>
        </div>
        <div className="dialog-body">{children}</div>
        {footer !== undefined && <div className="dialog-footer">{footer}</div>}
      </div>
    </div>
  );
}

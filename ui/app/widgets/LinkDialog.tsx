import { useEffect, useRef } from 'react';
import type { LinkTarget } from '../links';
import { ModalDialog } from './ModalDialog';

export interface LinkDialogProps {
  link: LinkTarget;
  onOpen: () => void;
  onClose: () => void;
}

/** Shows where a link leads before it goes to the browser. */
export function LinkDialog({ link, onOpen, onClose }: LinkDialogProps) {
  const cancelRef = useRef<HTMLButtonElement>(null);

  useEffect(() => cancelRef.current?.focus(), []);

  return (
    <ModalDialog title="Open URL in browser?" onClose={onClose} maxWidth={460} className="link-dialog">
      <div className="dialog-body">
        <p className="link-dialog__text">
          This link will open in your default browser. Verify the host before continuing.
        </p>
        <div className="link-dialog__label">Host</div>
        <code className="link-dialog__value link-dialog__host">{link.host}</code>
        <div className="link-dialog__label">Full URL</div>
        <code className="link-dialog__value link-dialog__url">{link.uri}</code>
      </div>
      <div className="dialog-footer">
        <button ref={cancelRef} type="button" className="btn" onClick={onClose}>
          Cancel
        </button>
        <button type="button" className="btn btn-primary" onClick={onOpen}>
          Open
        </button>
      </div>
    </ModalDialog>
  );
}

import { useRef, useState } from 'react';
import { respondHostKey } from '../app/backendApi';
import type { HostKeyEvent } from '../app/backendTypes';
import { WarningIcon } from '../app/widgets/icons';
import './hostKey.css';

export interface HostKeyDialogProps {
  event: HostKeyEvent;
  waiting?: number;
  onDone: () => void;
}

function KeyRows({ keyType, fingerprint }: { keyType: string; fingerprint: string }) {
  return (
    <>
      <div className="host-key-detail-row">
        <span className="host-key-detail-key">Type</span>
        <span className="host-key-detail-value">{keyType}</span>
      </div>
      <div className="host-key-detail-row">
        <span className="host-key-detail-key">Fingerprint</span>
        <span className="host-key-detail-value host-key-fp">{fingerprint}</span>
      </div>
    </>
  );
}

/**
 * Asks whether to trust a server key. It leaves only through Reject or Accept: a key must
 * never be accepted or rejected by a stray Escape or click.
 */
export function HostKeyDialog({ event, waiting = 0, onDone }: HostKeyDialogProps) {
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState('');
  // two clicks in one frame both see the old state; the ref stops the second decision
  const sending = useRef(false);
  const changed = event.status === 'changed';

  const decide = async (accepted: boolean) => {
    if (sending.current) return;
    sending.current = true;
    setBusy(true);
    setError('');
    try {
      await respondHostKey(event.host, event.port, accepted, event.attempt_id);
    } catch (failure) {
      const message = failure instanceof Error ? failure.message : String(failure);
      setError(`Failed to send host key decision: ${message}. Please try again.`);
      sending.current = false;
      setBusy(false);
      return;
    }
    onDone();
  };

  return (
    <div className="host-key-overlay">
      <div
        className="host-key-card"
        role="alertdialog"
        aria-modal="true"
        aria-labelledby="host-key-title"
        aria-describedby="host-key-desc"
      >
        {changed ? (
          <div className="host-key-warning-banner">
            <WarningIcon size={20} />
            <span>WARNING: HOST KEY HAS CHANGED</span>
          </div>
        ) : (
          <div className="host-key-brand">Host Verification</div>
        )}
        <h2 id="host-key-title" className="host-key-title">
          {changed ? 'Server Identity Changed' : 'Unknown Server'}
        </h2>
        <p id="host-key-desc" className="host-key-desc">
          {changed
            ? `The host key for ${event.host}:${event.port} has changed since the last connection. This could indicate a man-in-the-middle attack, or the server may have been legitimately reconfigured.`
            : `This is your first connection to ${event.host}:${event.port}. Please verify the server's fingerprint before continuing.`}
        </p>
        <div className="host-key-details">
          {changed && event.old_key_type && event.old_fingerprint && (
            <div className="host-key-old">
              <div className="host-key-detail-label">Previously Trusted Key</div>
              <KeyRows keyType={event.old_key_type} fingerprint={event.old_fingerprint} />
            </div>
          )}
          <div className={changed ? 'host-key-new' : undefined}>
            <div className="host-key-detail-label">{changed ? 'New Key Presented' : 'Server Key'}</div>
            <KeyRows keyType={event.key_type} fingerprint={event.fingerprint} />
          </div>
        </div>
        {changed && (
          <p className="host-key-danger-text">
            If you did not expect this change, do NOT accept. Someone may be intercepting your connection.
          </p>
        )}
        {error && (
          <p className="host-key-danger-text host-key-error" role="alert">
            {error}
          </p>
        )}
        {waiting > 0 && (
          <p className="host-key-desc host-key-waiting">
            {`${waiting} more ${waiting === 1 ? 'server is' : 'servers are'} waiting for verification.`}
          </p>
        )}
        <div className="host-key-actions">
          <button
            type="button"
            className="btn host-key-reject-btn"
            disabled={busy}
            onClick={() => void decide(false)}
          >
            Reject
          </button>
          <button
            type="button"
            className={changed ? 'btn host-key-accept-danger-btn' : 'btn btn-primary host-key-accept-btn'}
            disabled={busy}
            onClick={() => void decide(true)}
          >
            {changed ? 'Accept Changed Key' : 'Accept & Connect'}
          </button>
        </div>
      </div>
    </div>
  );
}

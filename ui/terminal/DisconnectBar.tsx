import { WarningIcon } from '../app/widgets/icons';

export interface DisconnectBarProps {
  status: 'disconnected' | 'error';
  onReconnect: () => void;
  onClose: () => void;
}

/** The strip over the bottom of a terminal whose connection dropped. */
export function DisconnectBar({ status, onReconnect, onClose }: DisconnectBarProps) {
  const error = status === 'error';
  return (
    <div
      className={error ? 'terminal-disconnect-bar terminal-disconnect-bar--error' : 'terminal-disconnect-bar'}
      role="status"
    >
      <span className="terminal-disconnect-bar__icon">
        <WarningIcon size={14} />
      </span>
      <span className="terminal-disconnect-bar__text">
        {error ? 'Connection error' : 'Session disconnected'}
        {' · press '}
        <kbd className="terminal-disconnect-bar__kbd">R</kbd>
        {' to reconnect'}
      </span>
      <button
        type="button"
        className="terminal-disconnect-bar__btn terminal-disconnect-bar__btn--primary"
        onClick={onReconnect}
      >
        Reconnect
      </button>
      <button type="button" className="terminal-disconnect-bar__btn" onClick={onClose}>
        Close
      </button>
    </div>
  );
}

import { dispatchAppEvent } from './windowEvents';

export function WelcomeScreen() {
  return (
    <div className="welcome">
      <div className="welcome-inner">
        <div className="welcome-brand">SSH Client</div>
        <h1 className="welcome-title">
          Welcome to{' '}
          <span id="product-name" className="welcome-title-accent">
            Tarnowick
          </span>
        </h1>
        <p className="welcome-subtitle">Connect to your servers. Manage files. All in one place.</p>
        <button type="button" className="btn btn-primary" onClick={() => dispatchAppEvent('tarnowick:open-import')}>
          Import from another app
        </button>
        <p className="welcome-hint">
          Right-click the sidebar or click <kbd className="welcome-kbd">+ Add Server</kbd> below to get started.
        </p>
      </div>
    </div>
  );
}

import { useEffect, useRef, useState } from 'react';
import { disconnectSsh } from './backendApi';
import { settingsStore } from './stores/settingsStore';
import { tabStore } from './stores/tabStore';

/** Disconnects first (a tab that never connected fails harmlessly), then forgets the tab. */
export async function closeTabAndDisconnect(tabId: string): Promise<void> {
  try {
    await disconnectSsh(tabId);
  } catch {
    // closing must not depend on the connection's state
  }
  tabStore.getState().closeTab(tabId);
}

interface CloseConfirmProps {
  sessionName: string;
  onCancel: () => void;
  onConfirm: () => void;
}

function CloseConfirmDialog({ sessionName, onCancel, onConfirm }: CloseConfirmProps) {
  const closeButton = useRef<HTMLButtonElement>(null);
  const cancelRef = useRef(onCancel);
  cancelRef.current = onCancel;

  useEffect(() => {
    closeButton.current?.focus();
    const onKey = (event: KeyboardEvent) => {
      if (event.key === 'Escape') cancelRef.current();
    };
    document.addEventListener('keydown', onKey);
    return () => document.removeEventListener('keydown', onKey);
  }, []);

  return (
    <div
      className="dialog-overlay"
      onMouseDown={(event) => {
        if (event.target === event.currentTarget) onCancel();
      }}
    >
      <div className="dialog" role="dialog" aria-modal="true" aria-labelledby="close-tab-title" style={{ maxWidth: 400 }}>
        <div className="dialog-header">
          <h2 id="close-tab-title" className="dialog-title">
            Close Connection
          </h2>
          <button type="button" className="dialog-close" aria-label="Close" onClick={onCancel}>
            ×
          </button>
        </div>
        <div className="dialog-body">
          <p>Close connection to &quot;{sessionName}&quot;?</p>
        </div>
        <div className="dialog-footer">
          <button type="button" className="btn" onClick={onCancel}>
            Cancel
          </button>
          <button ref={closeButton} type="button" className="btn btn-danger" onClick={onConfirm}>
            Close
          </button>
        </div>
      </div>
    </div>
  );
}

export function TabBar() {
  const tabs = tabStore((state) => state.tabs);
  const activeTabId = tabStore((state) => state.activeTabId);
  const setActiveTab = tabStore((state) => state.setActiveTab);
  const confirmClose = settingsStore((state) => state.settings.confirm_close);
  const [pendingClose, setPendingClose] = useState<string | null>(null);

  if (tabs.length === 0) return null;

  const pendingTab = pendingClose === null ? undefined : tabs.find((tab) => tab.id === pendingClose);
  const cancel = () => setPendingClose(null);

  return (
    <>
      <div className="tab-bar" role="tablist">
        {tabs.map((tab) => {
          const active = tab.id === activeTabId;
          return (
            <div
              key={tab.id}
              className={active ? 'tab tab--active' : 'tab'}
              role="tab"
              aria-selected={active}
              tabIndex={0}
              onClick={() => setActiveTab(tab.id)}
            >
              <span className={`tab-status tab-status--${tab.status}`} title={tab.status} />
              <span className="tab-name">{tab.session_name}</span>
              <button
                type="button"
                className="tab-close"
                aria-label="Close tab"
                onClick={(event) => {
                  event.stopPropagation();
                  if (confirmClose) setPendingClose(tab.id);
                  else void closeTabAndDisconnect(tab.id);
                }}
              >
                ×
              </button>
            </div>
          );
        })}
      </div>
      {pendingClose !== null && (
        <CloseConfirmDialog
          sessionName={pendingTab?.session_name || 'session'}
          onCancel={cancel}
          onConfirm={() => {
            setPendingClose(null);
            void closeTabAndDisconnect(pendingClose);
          }}
        />
      )}
    </>
  );
}

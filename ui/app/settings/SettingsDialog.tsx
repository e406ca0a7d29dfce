import { useId, useState } from 'react';
import { settingsStore } from '../stores/settingsStore';
import { GeneralTab } from './GeneralTab';
import { AiSettingsTabSlot } from './slots';

type SettingsTab = 'general' | 'ai';

const TABS: readonly { id: SettingsTab; label: string }[] = [
  { id: 'general', label: 'General' },
  { id: 'ai', label: 'AI Assistant' },
];

/** Shown while the settings store's `showSettings` is on; closes only through `toggleSettings`. */
export function SettingsDialog() {
  const open = settingsStore((state) => state.showSettings);
  // built afresh on every opening, so each section's own state starts clean
  return open ? <SettingsDialogContent /> : null;
}

function SettingsDialogContent() {
  const toggleSettings = settingsStore((state) => state.toggleSettings);
  const [tab, setTab] = useState<SettingsTab>('general');
  const ids = useId();
  const titleId = `${ids}-title`;

  return (
    <div
      className="dialog-overlay"
      onMouseDown={(event) => {
        if (event.target === event.currentTarget) toggleSettings();
      }}
    >
      <div className="dialog" role="dialog" aria-modal="true" aria-labelledby={titleId} style={{ maxWidth: 520 }}>
        <div className="dialog-header">
          <h2 id={titleId} className="dialog-title">
            Settings
          </h2>
          <button type="button" className="dialog-close" aria-label="Close" onClick={toggleSettings}>
            ×
          </button>
        </div>
        <div className="settings-tabs" role="tablist">
          {TABS.map(({ id, label }) => (
            <button
              key={id}
              type="button"
              role="tab"
              id={`${ids}-tab-${id}`}
              aria-selected={tab === id}
              aria-controls={`${ids}-panel-${id}`}
              className={tab === id ? 'settings-tab settings-tab--active' : 'settings-tab'}
              onClick={() => setTab(id)}
            >
              {label}
            </button>
          ))}
        </div>
        {/* both tabs stay mounted while the dialog is open, so switching keeps what each holds */}
        <div className="dialog-body">
          {TABS.map(({ id }) => (
            <div
              key={id}
              id={`${ids}-panel-${id}`}
              role="tabpanel"
              aria-labelledby={`${ids}-tab-${id}`}
              hidden={tab !== id}
            >
              {id === 'general' ? <GeneralTab /> : <AiSettingsTabSlot />}
            </div>
          ))}
        </div>
      </div>
    </div>
  );
}

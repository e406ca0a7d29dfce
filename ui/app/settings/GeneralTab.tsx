import type { ReactNode } from 'react';
import { SETTING_BOUNDS, settingsStore } from '../stores/settingsStore';
import { BoundedNumberField } from './BoundedNumberField';
import { APP_THEMES, TERMINAL_THEMES } from './options';
import type { SelectOption } from './options';
import { MasterPasswordSectionSlot, SessionLoggingSectionSlot } from './slots';
import { SettingsField as Field } from './SettingsField';

type BooleanKey = 'restore_tabs' | 'confirm_close' | 'follow_sftp_from_terminal' | 'follow_terminal_from_sftp';

interface SelectProps {
  id: string;
  value: string;
  options: readonly SelectOption[];
  onChange: (value: string) => void;
}

function Select({ id, value, options, onChange }: SelectProps) {
  return (
    <select id={id} value={value} onChange={(event) => onChange(event.target.value)}>
      {options.map((option) => (
        <option key={option.value} value={option.value}>
          {option.label}
        </option>
      ))}
    </select>
  );
}

function Checkbox({ setting, label, hint }: { setting: BooleanKey; label: string; hint?: ReactNode }) {
  const checked = settingsStore((state) => state.settings[setting]);
  const updateSettings = settingsStore((state) => state.updateSettings);
  return (
    <div className="form-group">
      <label className="settings-checkbox">
        <input
          type="checkbox"
          checked={checked}
          onChange={(event) => updateSettings({ [setting]: event.target.checked })}
        />
        {label}
      </label>
      {hint && <p className="settings-hint">{hint}</p>}
    </div>
  );
}

export function GeneralTab() {
  const settings = settingsStore((state) => state.settings);
  const updateSettings = settingsStore((state) => state.updateSettings);

  return (
    <div>
      <div className="settings-section-label">Appearance</div>
      <Field id="settings-ui-theme" label="App Theme">
        <Select
          id="settings-ui-theme"
          value={settings.ui_theme}
          options={APP_THEMES}
          onChange={(ui_theme) => updateSettings({ ui_theme })}
        />
      </Field>
      <Field id="settings-font-size" label="Terminal Font Size">
        <BoundedNumberField
          id="settings-font-size"
          value={settings.font_size}
          min={SETTING_BOUNDS.font_size.min}
          max={SETTING_BOUNDS.font_size.max}
          onCommit={(font_size) => updateSettings({ font_size })}
        />
      </Field>
      <Field id="settings-terminal-theme" label="Terminal Theme">
        <Select
          id="settings-terminal-theme"
          value={settings.terminal_theme}
          options={TERMINAL_THEMES}
          onChange={(terminal_theme) => updateSettings({ terminal_theme })}
        />
      </Field>

      <div className="settings-section-label">Connection Defaults</div>
      <Field id="settings-default-username" label="Default Username">
        <input
          id="settings-default-username"
          type="text"
          placeholder="root"
          value={settings.default_username}
          onChange={(event) => updateSettings({ default_username: event.target.value })}
        />
      </Field>
      <Field id="settings-default-port" label="Default SSH Port">
        <BoundedNumberField
          id="settings-default-port"
          value={settings.default_port}
          min={SETTING_BOUNDS.default_port.min}
          max={SETTING_BOUNDS.default_port.max}
          onCommit={(default_port) => updateSettings({ default_port })}
        />
      </Field>

      <div className="settings-section-label">Behavior</div>
      <Checkbox setting="restore_tabs" label="Restore tabs on launch" />
      <Checkbox setting="confirm_close" label="Confirm before closing tab" />

      <div className="settings-section-label">Directory Sync</div>
      <Checkbox
        setting="follow_sftp_from_terminal"
        label="Follow SFTP from terminal directory"
        hint={
          <>
            SFTP navigates to the working directory as you <code>cd</code> in the terminal. Shell integration is
            automatically injected on connect; a brief <code>export PROMPT_COMMAND=…</code> line may appear in your
            terminal.
          </>
        }
      />
      <Checkbox
        setting="follow_terminal_from_sftp"
        label="Follow terminal with SFTP directory"
        hint={
          <>
            Terminal runs <code>cd</code> when you navigate in the SFTP panel.
          </>
        }
      />

      <SessionLoggingSectionSlot />
      <MasterPasswordSectionSlot />
    </div>
  );
}

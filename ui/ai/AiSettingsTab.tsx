import './ai.css';
import { useEffect, useRef, useState } from 'react';
import { aiSetConfig, aiTestConnection } from '../app/backendApi';
import { BoundedNumberField } from '../app/settings/BoundedNumberField';
import { SettingsField as Field } from '../app/settings/SettingsField';
import { settingsStore } from '../app/stores/settingsStore';
import { failureText } from './failureText';
import {
  aiProviderPresets,
  LOCAL_MODEL_HINT,
  LOCAL_MODEL_HINT_PRESETS,
  PRESET_GROUPS,
  presetFor,
} from './presets';

type TestStatus = { state: 'idle' | 'testing' | 'success' | 'error'; message: string };

// What the number field's arrows offer; a typed value outside goes to the back end's check.
const CONTEXT_FIELD_MIN = 1024;
const CONTEXT_FIELD_MAX = 1000000;
// The wire type of the context size: a whole number the back end can decode.
const CONTEXT_MAX_STORED = 4294967295;

/** The "AI Assistant" tab of the settings. The key typed here goes to the back end only. */
export function AiSettingsTab() {
  const settings = settingsStore((state) => state.settings);
  const updateSettings = settingsStore((state) => state.updateSettings);
  const [apiKey, setApiKey] = useState('');
  const [test, setTest] = useState<TestStatus>({ state: 'idle', message: '' });
  const [saving, setSaving] = useState(false);
  // answers that arrive after the dialog closed are dropped with it
  const mounted = useRef(true);
  useEffect(
    () => () => {
      mounted.current = false;
    },
    [],
  );

  const preset = presetFor(settings.ai_provider);
  const keyShown = preset?.needsKey === true;
  const keyToSend = () => (keyShown && apiKey !== '' ? apiKey : null);

  const chooseService = (id: string) => {
    const chosen = presetFor(id);
    if (!chosen) return;
    updateSettings({
      ai_provider: chosen.id,
      ai_base_url: chosen.baseUrl,
      ai_model: chosen.model,
      ai_max_context_tokens: chosen.maxContextTokens,
    });
    setTest({ state: 'idle', message: '' });
  };

  const testConnection = async () => {
    setTest({ state: 'testing', message: '' });
    const { ai_base_url, ai_model } = settingsStore.getState().settings;
    try {
      const reply = await aiTestConnection(ai_base_url, keyToSend(), ai_model);
      if (mounted.current) setTest({ state: 'success', message: String(reply) });
    } catch (error) {
      if (mounted.current) setTest({ state: 'error', message: failureText(error, 'Connection test failed.') });
    }
  };

  const save = async () => {
    setSaving(true);
    const current = settingsStore.getState().settings;
    try {
      await aiSetConfig({
        provider: current.ai_provider,
        base_url: current.ai_base_url,
        api_key: keyToSend(),
        model: current.ai_model,
        max_context_tokens: current.ai_max_context_tokens,
        temperature: current.ai_temperature,
      });
      if (!mounted.current) return;
      settingsStore.getState().updateSettings({ ai_enabled: true });
      setApiKey('');
    } catch (error) {
      if (mounted.current) setTest({ state: 'error', message: failureText(error, 'Failed to save AI config.') });
    } finally {
      if (mounted.current) setSaving(false);
    }
  };

  const temperature = Number(settings.ai_temperature);
  return (
    <div className="ai-settings">
      <div className="settings-section-label">Provider</div>
      <Field id="ai-settings-service" label="Service">
        <select id="ai-settings-service" value={settings.ai_provider} onChange={(event) => chooseService(event.target.value)}>
          {PRESET_GROUPS.map((group) => (
            <optgroup key={group} label={group}>
              {Object.values(aiProviderPresets)
                .filter((p) => p.group === group)
                .map((p) => (
                  <option key={p.id} value={p.id}>
                    {p.label}
                  </option>
                ))}
            </optgroup>
          ))}
        </select>
      </Field>
      <Field id="ai-settings-url" label="Endpoint URL">
        <input
          id="ai-settings-url"
          type="text"
          spellCheck={false}
          placeholder={aiProviderPresets.openai.baseUrl}
          value={settings.ai_base_url}
          onChange={(event) => updateSettings({ ai_base_url: event.target.value })}
        />
      </Field>
      {keyShown && (
        <Field id="ai-settings-key" label="API Key">
          <input
            id="ai-settings-key"
            type="password"
            autoComplete="off"
            spellCheck={false}
            placeholder={preset?.keyPlaceholder ?? 'API key'}
            value={apiKey}
            onChange={(event) => setApiKey(event.target.value)}
          />
        </Field>
      )}

      <div className="settings-section-label">Model</div>
      <Field id="ai-settings-model" label="Model Name">
        <input
          id="ai-settings-model"
          type="text"
          spellCheck={false}
          placeholder={preset?.model || 'model-name'}
          value={settings.ai_model}
          onChange={(event) => updateSettings({ ai_model: event.target.value })}
        />
        {LOCAL_MODEL_HINT_PRESETS.has(settings.ai_provider) && <p className="settings-hint">{LOCAL_MODEL_HINT}</p>}
      </Field>
      <Field id="ai-settings-context" label="Max Context Tokens">
        <BoundedNumberField
          id="ai-settings-context"
          value={settings.ai_max_context_tokens}
          min={0}
          max={CONTEXT_MAX_STORED}
          inputMin={CONTEXT_FIELD_MIN}
          inputMax={CONTEXT_FIELD_MAX}
          onCommit={(ai_max_context_tokens) => updateSettings({ ai_max_context_tokens })}
        />
      </Field>
      <Field id="ai-settings-temperature" label={`Temperature: ${temperature.toFixed(1)}`}>
        <input
          id="ai-settings-temperature"
          type="range"
          min={0}
          max={1}
          step={0.1}
          value={temperature}
          onChange={(event) => updateSettings({ ai_temperature: Number(event.target.value) })}
        />
        <p className="settings-hint">0.0 = precise and deterministic, 1.0 = creative and varied</p>
      </Field>

      <div className="settings-actions">
        <button
          type="button"
          className="settings-btn settings-btn--secondary"
          disabled={test.state === 'testing'}
          onClick={() => void testConnection()}
        >
          {test.state === 'testing' ? 'Testing...' : 'Test Connection'}
        </button>
        <button
          type="button"
          className="settings-btn settings-btn--primary"
          disabled={saving}
          onClick={() => void save()}
        >
          {saving ? 'Saving...' : 'Save AI Config'}
        </button>
      </div>
      {(test.state === 'success' || test.state === 'error') && (
        <div className={`settings-result settings-result--${test.state}`} role={test.state === 'error' ? 'alert' : 'status'}>
          {test.message}
        </div>
      )}
    </div>
  );
}

import { act, fireEvent, render, screen, waitFor } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { deferred, installBridge } from '../terminal/fakeBridge';
import { AiSettingsTab } from '../../../ui/ai/AiSettingsTab';
import { aiProviderPresets } from '../../../ui/ai/presets';
import { DEFAULT_SETTINGS, SETTINGS_KEY, settingsStore } from '../../../ui/app/stores/settingsStore';

let bridge: ReturnType<typeof installBridge>;

beforeEach(() => {
  bridge = installBridge();
  settingsStore.setState({ settings: { ...DEFAULT_SETTINGS }, showSettings: true });
});

afterEach(() => {
  delete window.__TARNOWICK__;
});

const settings = () => settingsStore.getState().settings;
const service = () => screen.getByLabelText('Service') as HTMLSelectElement;
const keyField = () => screen.queryByLabelText('API Key') as HTMLInputElement | null;
const result = () => document.querySelector('.settings-result');
const choose = (label: string) => userEvent.selectOptions(service(), label);

describe('AI settings: the form', () => {
  it('shows the stored settings, the presets in their groups, and the openai placeholders', () => {
    render(<AiSettingsTab />);
    expect([...service().querySelectorAll('optgroup')].map((g) => [g.label, [...g.children].map((o) => o.textContent)])).toEqual([
      ['Cloud', ['OpenAI', 'Anthropic', 'OpenRouter', 'Groq', 'Ollama Cloud']],
      ['Local', ['Ollama', 'LM Studio', 'Custom URL']],
    ]);
    expect(service().value).toBe('openai');
    expect(screen.getByLabelText('Endpoint URL')).toHaveValue(aiProviderPresets.openai.baseUrl);
    expect(screen.getByLabelText('Endpoint URL')).toHaveAttribute('placeholder', aiProviderPresets.openai.baseUrl);
    expect(keyField()).toHaveAttribute('type', 'password');
    expect(keyField()).toHaveAttribute('placeholder', 'sk-...');
    expect(screen.getByLabelText('Model Name')).toHaveValue('gpt-4o');
    expect(screen.getByLabelText('Max Context Tokens')).toHaveValue(128000);
    expect(screen.getByLabelText('Max Context Tokens')).toHaveAttribute('min', '1024');
    expect(screen.getByLabelText('Max Context Tokens')).toHaveAttribute('max', '1000000');
    const slider = screen.getByLabelText('Temperature: 0.3');
    expect(slider).toHaveAttribute('min', '0');
    expect(slider).toHaveAttribute('max', '1');
    expect(slider).toHaveAttribute('step', '0.1');
    expect(screen.getByText('0.0 = precise and deterministic, 1.0 = creative and varied')).toBeInTheDocument();
    expect(result()).toBeNull();
  });

  it.each([
    ['Anthropic', 'anthropic', true, 'claude-sonnet-4-20250514', 200000, false],
    ['Ollama', 'ollama', false, 'gemma4:e4b', 32000, true],
    ['LM Studio', 'lmstudio', false, 'local-model', 32000, true],
    ['Custom URL', 'custom', false, '', 32000, false],
  ])('choosing %s fills in its preset and keeps the temperature', async (label, id, keyShown, model, tokens, hint) => {
    settingsStore.getState().updateSettings({ ai_temperature: 0.8 });
    render(<AiSettingsTab />);
    await choose(label);
    expect(settings()).toMatchObject({
      ai_provider: id,
      ai_base_url: aiProviderPresets[id].baseUrl,
      ai_model: model,
      ai_max_context_tokens: tokens,
      ai_temperature: 0.8,
    });
    expect(JSON.parse(localStorage.getItem(SETTINGS_KEY)!)).toMatchObject({ ai_provider: id, ai_model: model });
    expect(keyField() !== null).toBe(keyShown);
    expect(screen.getByLabelText('Model Name')).toHaveAttribute('placeholder', model || 'model-name');
    expect(
      screen.queryByText('Recommended: gemma4:e4b (best balance), gemma4:e2b (fastest), qwen2.5-coder:7b (best code)') !== null,
    ).toBe(hint);
  });

  it('fields write their settings as they change; the slider shows one decimal', async () => {
    render(<AiSettingsTab />);
    const url = screen.getByLabelText('Endpoint URL');
    await userEvent.clear(url);
    await userEvent.type(url, 'http://127.0.0.1:9/v1');
    await userEvent.clear(screen.getByLabelText('Model Name'));
    await userEvent.type(screen.getByLabelText('Model Name'), 'm1');
    fireEvent.change(screen.getByLabelText('Temperature: 0.3'), { target: { value: '0.7' } });
    expect(settings()).toMatchObject({ ai_base_url: 'http://127.0.0.1:9/v1', ai_model: 'm1', ai_temperature: 0.7 });
    expect(screen.getByLabelText('Temperature: 0.7')).toBeInTheDocument();
  });

  it('the context field stores any whole number, also outside its arrows, and never an empty field', async () => {
    render(<AiSettingsTab />);
    const field = screen.getByLabelText('Max Context Tokens');
    await userEvent.clear(field);
    expect(settings().ai_max_context_tokens).toBe(128000);
    await userEvent.type(field, '500');
    expect(settings().ai_max_context_tokens).toBe(500);
    await userEvent.clear(field);
    await userEvent.type(field, '100');
    expect(settings().ai_max_context_tokens).toBe(100);
  });
});

describe('AI settings: Test Connection', () => {
  it('sends the endpoint, the typed key and the model, and shows the answer', async () => {
    const answer = deferred<string>();
    bridge.handlers.set('ai_test_connection', () => answer.promise);
    render(<AiSettingsTab />);
    await userEvent.type(keyField()!, 'sk-test-123');
    await userEvent.click(screen.getByRole('button', { name: 'Test Connection' }));
    expect(screen.getByRole('button', { name: 'Testing...' })).toBeDisabled();
    expect(bridge.calls('ai_test_connection')).toEqual([
      { baseUrl: aiProviderPresets.openai.baseUrl, apiKey: 'sk-test-123', model: 'gpt-4o' },
    ]);
    await act(async () => answer.resolve('Hello'));
    expect(result()).toHaveClass('settings-result', 'settings-result--success');
    expect(result()).toHaveTextContent('Hello');
    expect(screen.getByRole('button', { name: 'Test Connection' })).toBeEnabled();
  });

  it.each([
    ['a text', 'Base URL must not be empty.', 'Base URL must not be empty.'],
    ['no text', new Error('boom'), 'Connection test failed.'],
  ])('a failure with %s shows it in the error style', async (_name, failure, shown) => {
    bridge.handlers.set('ai_test_connection', () => Promise.reject(failure));
    render(<AiSettingsTab />);
    await userEvent.click(screen.getByRole('button', { name: 'Test Connection' }));
    await waitFor(() => expect(result()).toHaveClass('settings-result--error'));
    expect(result()).toHaveTextContent(shown);
  });

  it.each([
    ['an empty key field under a cloud preset', null, null],
    ['a key typed under OpenAI, then Ollama chosen', 'Ollama', null],
  ])('%s sends null as the key', async (_name, then, key) => {
    render(<AiSettingsTab />);
    if (then) {
      await userEvent.type(keyField()!, 'sk-typed');
      await choose(then);
      expect(keyField()).toBeNull();
    }
    await userEvent.click(screen.getByRole('button', { name: 'Test Connection' }));
    await userEvent.click(screen.getByRole('button', { name: 'Save AI Config' }));
    expect(bridge.calls('ai_test_connection')[0].apiKey).toBe(key);
    expect((bridge.calls('ai_set_config')[0].config as { api_key: unknown }).api_key).toBe(key);
  });

  it('choosing a service puts the test status back to idle', async () => {
    bridge.handlers.set('ai_test_connection', () => 'Hi');
    render(<AiSettingsTab />);
    await userEvent.click(screen.getByRole('button', { name: 'Test Connection' }));
    await waitFor(() => expect(result()).not.toBeNull());
    await choose('Groq');
    expect(result()).toBeNull();
  });
});

describe('AI settings: Save AI Config', () => {
  it('sends the configuration, enables the chat, empties the key field and keeps the key out of storage', async () => {
    const saved = deferred<null>();
    bridge.handlers.set('ai_set_config', () => saved.promise);
    render(<AiSettingsTab />);
    await userEvent.type(keyField()!, 'sk-secret-key');
    await userEvent.click(screen.getByRole('button', { name: 'Save AI Config' }));
    expect(screen.getByRole('button', { name: 'Saving...' })).toBeDisabled();
    expect(bridge.calls('ai_set_config')).toEqual([
      {
        config: {
          provider: 'openai',
          base_url: aiProviderPresets.openai.baseUrl,
          api_key: 'sk-secret-key',
          model: 'gpt-4o',
          max_context_tokens: 128000,
          temperature: 0.3,
        },
      },
    ]);
    await act(async () => saved.resolve(null));
    expect(settings().ai_enabled).toBe(true);
    expect(keyField()).toHaveValue('');
    expect(result()).toBeNull();
    expect(screen.getByRole('button', { name: 'Save AI Config' })).toBeEnabled();
    expect(localStorage.getItem(SETTINGS_KEY)).not.toContain('sk-secret-key');
    expect(JSON.parse(localStorage.getItem(SETTINGS_KEY)!).ai_enabled).toBe(true);
  });

  it.each([
    ['a text', 'Cannot save API key: store is locked. Please enter your master password first.', 'Cannot save API key: store is locked. Please enter your master password first.'],
    ['no text', { code: 1 }, 'Failed to save AI config.'],
  ])('a failure with %s is shown and changes nothing', async (_name, failure, shown) => {
    bridge.handlers.set('ai_set_config', () => Promise.reject(failure));
    render(<AiSettingsTab />);
    await userEvent.type(keyField()!, 'sk-kept');
    await userEvent.click(screen.getByRole('button', { name: 'Save AI Config' }));
    await waitFor(() => expect(result()).toHaveTextContent(shown));
    expect(result()).toHaveClass('settings-result--error');
    expect(settings().ai_enabled).toBe(false);
    expect(keyField()).toHaveValue('sk-kept');
    expect(screen.getByRole('button', { name: 'Save AI Config' })).toBeEnabled();
  });
});

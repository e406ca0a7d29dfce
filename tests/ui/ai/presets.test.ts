import { describe, expect, it, vi } from 'vitest';
import { aiProviderPresets, presetFor } from '../../../ui/ai/presets';
import { DEFAULT_SETTINGS, SETTINGS_KEY } from '../../../ui/app/stores/settingsStore';

describe('provider presets', () => {
  it('come in the order of the selection list with their endpoints, models and context sizes', () => {
    expect(
      Object.values(aiProviderPresets).map((p) => [p.id, p.label, p.group, p.model, p.maxContextTokens, p.needsKey]),
    ).toEqual([
      ['openai', 'OpenAI', 'Cloud', 'gpt-4o', 128000, true],
      ['anthropic', 'Anthropic', 'Cloud', 'claude-sonnet-4-20250514', 200000, true],
      ['openrouter', 'OpenRouter', 'Cloud', 'openai/gpt-4o', 128000, true],
      ['groq', 'Groq', 'Cloud', 'llama-3.3-70b-versatile', 128000, true],
      ['ollamacloud', 'Ollama Cloud', 'Cloud', 'gpt-oss:120b', 128000, true],
      ['ollama', 'Ollama', 'Local', 'gemma4:e4b', 32000, false],
      ['lmstudio', 'LM Studio', 'Local', 'local-model', 32000, false],
      ['custom', 'Custom URL', 'Local', '', 32000, false],
    ]);
  });

  it.each([
    ['openai', /^https:\/\/[^/]+\/v1$/],
    ['anthropic', /^https:\/\/[^/]+\/v1$/],
    ['openrouter', /^https:\/\/[^/]+\/api\/v1$/],
    ['groq', /^https:\/\/[^/]+\/openai\/v1$/],
    ['ollamacloud', /^https:\/\/[^/]+\/v1$/],
    ['ollama', /^http:\/\/localhost:11434\/v1$/],
    ['lmstudio', /^http:\/\/localhost:1234\/v1$/],
    ['custom', /^$/],
  ])('%s points at %s', (id, url) => {
    expect(aiProviderPresets[id].baseUrl).toMatch(url);
  });

  it('key placeholders: vendor key forms for four clouds, the generic text for the key-less ones', () => {
    for (const id of ['openai', 'anthropic', 'openrouter', 'groq']) expect(aiProviderPresets[id].keyPlaceholder).toMatch(/\.\.\.$/);
    for (const id of ['ollama', 'lmstudio', 'custom']) expect(aiProviderPresets[id].keyPlaceholder).toBe('API key');
  });

  it('an unknown or inherited id is no preset', () => {
    expect(presetFor('toString')).toBeUndefined();
    expect(presetFor('mistral')).toBeUndefined();
  });
});

describe('AI keys of the settings record', () => {
  it('default to the openai preset, AI off', () => {
    expect({
      ai_provider: DEFAULT_SETTINGS.ai_provider,
      ai_base_url: DEFAULT_SETTINGS.ai_base_url,
      ai_model: DEFAULT_SETTINGS.ai_model,
      ai_max_context_tokens: DEFAULT_SETTINGS.ai_max_context_tokens,
      ai_temperature: DEFAULT_SETTINGS.ai_temperature,
      ai_enabled: DEFAULT_SETTINGS.ai_enabled,
    }).toEqual({
      ai_provider: 'openai',
      ai_base_url: aiProviderPresets.openai.baseUrl,
      ai_model: 'gpt-4o',
      ai_max_context_tokens: 128000,
      ai_temperature: 0.3,
      ai_enabled: false,
    });
  });

  it('stored values win over the defaults at load, missing ones take theirs', async () => {
    localStorage.setItem(SETTINGS_KEY, JSON.stringify({ ai_provider: 'ollama', ai_model: 'qwen2.5-coder:7b', ai_enabled: true }));
    vi.resetModules();
    const { settingsStore } = await import('../../../ui/app/stores/settingsStore');
    expect(settingsStore.getState().settings).toMatchObject({
      ai_provider: 'ollama',
      ai_model: 'qwen2.5-coder:7b',
      ai_enabled: true,
      ai_base_url: aiProviderPresets.openai.baseUrl,
      ai_max_context_tokens: 128000,
      ai_temperature: 0.3,
    });
  });
});

// The AI providers the settings offer, in the order of the "Service" list. Cloud endpoints
// are each vendor's published OpenAI-compatible base URL.

export type PresetGroup = 'Cloud' | 'Local';

export interface AiProviderPreset {
  id: string;
  label: string;
  group: PresetGroup;
  baseUrl: string;
  model: string;
  maxContextTokens: number;
  needsKey: boolean;
  keyPlaceholder: string;
}

const GENERIC_KEY_PLACEHOLDER = 'API key';

export const aiProviderPresets: Readonly<Record<string, AiProviderPreset>> = Object.freeze({
  openai: {
    id: 'openai',
    label: 'OpenAI',
    group: 'Cloud',
    baseUrl: 'https://api.openai.com/v1',
    model: 'gpt-4o',
    maxContextTokens: 128000,
    needsKey: true,
    keyPlaceholder: 'sk-...',
  },
  anthropic: {
    id: 'anthropic',
    label: 'Anthropic',
    group: 'Cloud',
    baseUrl: 'https://api.anthropic.com/v1',
    model: 'claude-sonnet-4-20250514',
    maxContextTokens: 200000,
    needsKey: true,
    keyPlaceholder: 'sk-ant-...',
  },
  openrouter: {
    id: 'openrouter',
    label: 'OpenRouter',
    group: 'Cloud',
    baseUrl: 'https://openrouter.ai/api/v1',
    model: 'openai/gpt-4o',
    maxContextTokens: 128000,
    needsKey: true,
    keyPlaceholder: 'sk-or-...',
  },
  groq: {
    id: 'groq',
    label: 'Groq',
    group: 'Cloud',
    baseUrl: 'https://api.groq.com/openai/v1',
    model: 'llama-3.3-70b-versatile',
    maxContextTokens: 128000,
    needsKey: true,
    keyPlaceholder: 'gsk_...',
  },
  ollamacloud: {
    id: 'ollamacloud',
    label: 'Ollama Cloud',
    group: 'Cloud',
    baseUrl: 'https://ollama.com/v1',
    model: 'gpt-oss:120b',
    maxContextTokens: 128000,
    needsKey: true,
    keyPlaceholder: 'Your ollama.com API key',
  },
  ollama: {
    id: 'ollama',
    label: 'Ollama',
    group: 'Local',
    baseUrl: 'http://localhost:11434/v1',
    model: 'gemma4:e4b',
    maxContextTokens: 32000,
    needsKey: false,
    keyPlaceholder: GENERIC_KEY_PLACEHOLDER,
  },
  lmstudio: {
    id: 'lmstudio',
    label: 'LM Studio',
    group: 'Local',
    baseUrl: 'http://localhost:1234/v1',
    model: 'local-model',
    maxContextTokens: 32000,
    needsKey: false,
    keyPlaceholder: GENERIC_KEY_PLACEHOLDER,
  },
  custom: {
    id: 'custom',
    label: 'Custom URL',
    group: 'Local',
    baseUrl: '',
    model: '',
    maxContextTokens: 32000,
    needsKey: false,
    keyPlaceholder: GENERIC_KEY_PLACEHOLDER,
  },
});

export const PRESET_GROUPS: readonly PresetGroup[] = ['Cloud', 'Local'];

export function presetFor(id: string): AiProviderPreset | undefined {
  return Object.prototype.hasOwnProperty.call(aiProviderPresets, id) ? aiProviderPresets[id] : undefined;
}

/** The presets whose models the local-model hint is about. */
export const LOCAL_MODEL_HINT_PRESETS: ReadonlySet<string> = new Set(['ollama', 'lmstudio']);
export const LOCAL_MODEL_HINT =
  'Recommended: gemma4:e4b (best balance), gemma4:e2b (fastest), qwen2.5-coder:7b (best code)';

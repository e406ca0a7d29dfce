import { create } from 'zustand';
import { readStorage, writeStorage } from './storage';

export const SETTINGS_KEY = 'tarnowick-settings';

export interface UiSettings {
  default_username: string;
  default_port: number;
  font_family: string;
  font_size: number;
  terminal_theme: string;
  restore_tabs: boolean;
  confirm_close: boolean;
  ui_theme: string;
  ai_provider: string;
  ai_base_url: string;
  ai_model: string;
  ai_max_context_tokens: number;
  ai_temperature: number;
  ai_enabled: boolean;
  follow_sftp_from_terminal: boolean;
  follow_terminal_from_sftp: boolean;
  session_logging: boolean;
  session_log_dir: string;
  // keys written by another version are kept as they are
  [unknownKey: string]: unknown;
}

export const DEFAULT_SETTINGS: Readonly<UiSettings> = Object.freeze({
  default_username: '',
  default_port: 22,
  font_family: 'JetBrains Mono',
  font_size: 14,
  terminal_theme: 'dark',
  restore_tabs: true,
  confirm_close: true,
  ui_theme: 'deep-terminal',
  ai_provider: 'openai',
  ai_base_url: 'https://api.openai.com/v1',
  ai_model: 'gpt-4o',
  ai_max_context_tokens: 128000,
  ai_temperature: 0.3,
  ai_enabled: false,
  follow_sftp_from_terminal: false,
  follow_terminal_from_sftp: false,
  session_logging: false,
  session_log_dir: '',
});

/**
 * Whole-number settings and their bounds. A value outside them (an emptied field gives 0)
 * is never stored: a font size of 0 would make every terminal unreadable and a port of 0
 * or 70000 would pre-fill sessions that cannot be saved or connected.
 */
export const SETTING_BOUNDS = {
  font_size: { min: 10, max: 24 },
  default_port: { min: 1, max: 65535 },
} as const;

type BoundedKey = keyof typeof SETTING_BOUNDS;

export function isValidSetting(key: BoundedKey, value: unknown): value is number {
  const { min, max } = SETTING_BOUNDS[key];
  return typeof value === 'number' && Number.isInteger(value) && value >= min && value <= max;
}

function withoutInvalidNumbers(partial: Partial<UiSettings>): Partial<UiSettings> {
  const out: Partial<UiSettings> = { ...partial };
  for (const key of Object.keys(SETTING_BOUNDS) as BoundedKey[]) {
    if (key in out && !isValidSetting(key, out[key])) delete out[key];
  }
  return out;
}

export function loadSettings(): UiSettings {
  const raw = readStorage(SETTINGS_KEY);
  if (raw === null) return { ...DEFAULT_SETTINGS };
  try {
    const stored: unknown = JSON.parse(raw);
    if (stored === null || typeof stored !== 'object' || Array.isArray(stored)) {
      return { ...DEFAULT_SETTINGS };
    }
    return { ...DEFAULT_SETTINGS, ...withoutInvalidNumbers(stored as Partial<UiSettings>) };
  } catch {
    return { ...DEFAULT_SETTINGS };
  }
}

/** The terminal theme that goes with an app theme. */
export function terminalThemeFor(uiTheme: string): string {
  return uiTheme === 'aero' ? 'aero-light' : 'dark';
}

interface SettingsState {
  settings: UiSettings;
  showSettings: boolean;
  updateSettings: (partial: Partial<UiSettings>) => void;
  toggleSettings: () => void;
}

export const settingsStore = create<SettingsState>()((set, get) => ({
  settings: loadSettings(),
  showSettings: false,
  updateSettings: (partial) => {
    const next: UiSettings = { ...get().settings, ...withoutInvalidNumbers(partial) };
    if (typeof partial.ui_theme === 'string' && partial.ui_theme !== '') {
      next.terminal_theme = terminalThemeFor(partial.ui_theme);
    }
    writeStorage(SETTINGS_KEY, JSON.stringify(next));
    set({ settings: next });
  },
  toggleSettings: () => set((state) => ({ showSettings: !state.showSettings })),
}));

export const useSettingsStore = settingsStore;

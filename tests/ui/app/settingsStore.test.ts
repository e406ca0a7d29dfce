import { beforeEach, describe, expect, it, vi } from 'vitest';

vi.mock('../../../ui/app/shell', () => ({ invoke: vi.fn(), listen: vi.fn() }));

const KEY = 'tarnowick-settings';

async function freshStore() {
  vi.resetModules();
  return import('../../../ui/app/stores/settingsStore');
}

describe('settingsStore load', () => {
  beforeEach(() => localStorage.clear());

  it.each([
    ['absent', null],
    ['unparsable', '{not json'],
    ['not an object', '[1,2]'],
    ['null', 'null'],
  ])('a %s stored value gives the defaults', async (_what, stored) => {
    if (stored !== null) localStorage.setItem(KEY, stored);
    const { settingsStore, DEFAULT_SETTINGS } = await freshStore();
    expect(settingsStore.getState().settings).toEqual(DEFAULT_SETTINGS);
    expect(settingsStore.getState().showSettings).toBe(false);
  });

  it('has the documented defaults', async () => {
    const { DEFAULT_SETTINGS } = await freshStore();
    expect(DEFAULT_SETTINGS).toEqual({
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
  });

  it('lays stored keys over the defaults and keeps unknown keys', async () => {
    localStorage.setItem(KEY, JSON.stringify({ font_size: 18, confirm_close: false, from_newer_version: 'x' }));
    const { settingsStore, DEFAULT_SETTINGS } = await freshStore();
    const { settings } = settingsStore.getState();
    expect(settings.font_size).toBe(18);
    expect(settings.confirm_close).toBe(false);
    expect(settings.from_newer_version).toBe('x');
    expect(settings.ui_theme).toBe(DEFAULT_SETTINGS.ui_theme);
  });

  it('replaces a stored out-of-range number by its default', async () => {
    localStorage.setItem(KEY, JSON.stringify({ font_size: 0, default_port: 70000 }));
    const { settingsStore } = await freshStore();
    expect(settingsStore.getState().settings.font_size).toBe(14);
    expect(settingsStore.getState().settings.default_port).toBe(22);
  });
});

describe('settingsStore updateSettings', () => {
  beforeEach(() => localStorage.clear());

  it('writes the whole record at once and a restart reads it back', async () => {
    const first = await freshStore();
    first.settingsStore.getState().updateSettings({ default_username: 'deploy', font_size: 16 });
    const stored = JSON.parse(localStorage.getItem(KEY)!);
    expect(stored).toEqual({ ...first.DEFAULT_SETTINGS, default_username: 'deploy', font_size: 16 });

    const second = await freshStore();
    expect(second.settingsStore.getState().settings.default_username).toBe('deploy');
    expect(second.settingsStore.getState().settings.font_size).toBe(16);
  });

  it.each([
    [{ ui_theme: 'aero' }, 'aero-light'],
    [{ ui_theme: 'deep-terminal' }, 'dark'],
    [{ ui_theme: 'aero', terminal_theme: 'monokai' }, 'aero-light'],
    [{ ui_theme: 'deep-terminal', terminal_theme: 'monokai' }, 'dark'],
    [{ terminal_theme: 'monokai' }, 'monokai'],
    [{ ui_theme: '', terminal_theme: 'monokai' }, 'monokai'],
  ])('%j sets the terminal theme %s', async (partial, expected) => {
    const { settingsStore } = await freshStore();
    settingsStore.getState().updateSettings({ terminal_theme: 'solarized-dark' });
    settingsStore.getState().updateSettings(partial);
    expect(settingsStore.getState().settings.terminal_theme).toBe(expected);
  });

  it.each([
    ['font_size', 0],
    ['font_size', 9],
    ['font_size', 25],
    ['font_size', 14.5],
    ['font_size', Number.NaN],
    ['default_port', 0],
    ['default_port', 65536],
  ] as const)('refuses %s %d and keeps the previous value', async (key, value) => {
    const { settingsStore } = await freshStore();
    settingsStore.getState().updateSettings({ font_size: 12, default_port: 2222 });
    settingsStore.getState().updateSettings({ [key]: value, default_username: 'kept' });
    const { settings } = settingsStore.getState();
    expect(settings.font_size).toBe(12);
    expect(settings.default_port).toBe(2222);
    expect(settings.default_username).toBe('kept');
  });

  it('stores whole numbers at the bounds', async () => {
    const { settingsStore } = await freshStore();
    settingsStore.getState().updateSettings({ font_size: 24, default_port: 65535 });
    expect(settingsStore.getState().settings).toMatchObject({ font_size: 24, default_port: 65535 });
  });

  it('keeps working when the storage refuses writes', async () => {
    const { settingsStore } = await freshStore();
    const setItem = vi.spyOn(Storage.prototype, 'setItem').mockImplementation(() => {
      throw new DOMException('full', 'QuotaExceededError');
    });
    settingsStore.getState().updateSettings({ confirm_close: false });
    expect(settingsStore.getState().settings.confirm_close).toBe(false);
    setItem.mockRestore();
  });

  it('toggleSettings flips the dialog flag', async () => {
    const { settingsStore } = await freshStore();
    settingsStore.getState().toggleSettings();
    expect(settingsStore.getState().showSettings).toBe(true);
    settingsStore.getState().toggleSettings();
    expect(settingsStore.getState().showSettings).toBe(false);
  });
});

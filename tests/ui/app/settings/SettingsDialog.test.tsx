import { act, fireEvent, render, screen, within } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { beforeEach, describe, expect, it } from 'vitest';
import { SettingsDialog } from '../../../../ui/app/settings/SettingsDialog';
import { useShortcuts } from '../../../../ui/app/settings/useShortcuts';
import { DEFAULT_SETTINGS, SETTINGS_KEY, settingsStore } from '../../../../ui/app/stores/settingsStore';

function Harness() {
  useShortcuts(() => {});
  return <SettingsDialog />;
}

const stored = () => JSON.parse(window.localStorage.getItem(SETTINGS_KEY) ?? '{}');
const setting = <K extends keyof typeof DEFAULT_SETTINGS>(key: K) => settingsStore.getState().settings[key];
const openSettings = () => act(() => settingsStore.getState().toggleSettings());
const dialog = () => screen.queryByRole('dialog', { name: 'Settings' });

beforeEach(() => {
  settingsStore.setState({ settings: { ...DEFAULT_SETTINGS }, showSettings: false });
});

describe('SettingsDialog frame', () => {
  it('follows the store flag and starts on General every time it opens', async () => {
    render(<Harness />);
    expect(dialog()).toBeNull();
    openSettings();
    const tabs = within(dialog()!).getAllByRole('tab');
    expect(tabs.map((t) => t.textContent)).toEqual(['General', 'AI Assistant']);
    expect(tabs[0]).toHaveClass('settings-tab', 'settings-tab--active');

    await userEvent.click(tabs[1]);
    expect(screen.getByRole('tab', { name: 'AI Assistant' })).toHaveAttribute('aria-selected', 'true');
    expect(screen.getByLabelText('App Theme')).not.toBeVisible();

    await userEvent.click(screen.getByRole('button', { name: 'Close' }));
    expect(dialog()).toBeNull();
    openSettings();
    expect(screen.getByRole('tab', { name: 'General' })).toHaveAttribute('aria-selected', 'true');
    expect(screen.getByLabelText('App Theme')).toBeVisible();
  });

  it('closes on Control+"," and Meta+"," and on a press on the backdrop, not on Escape', async () => {
    render(<Harness />);
    openSettings();
    await userEvent.keyboard('{Escape}');
    expect(dialog()).not.toBeNull();
    fireEvent.mouseDown(dialog()!);
    expect(dialog()).not.toBeNull();

    await userEvent.keyboard('{Control>},{/Control}');
    expect(dialog()).toBeNull();
    await userEvent.keyboard('{Meta>},{/Meta}');
    expect(dialog()).not.toBeNull();

    fireEvent.mouseDown(dialog()!.parentElement!);
    expect(dialog()).toBeNull();
    expect(settingsStore.getState().showSettings).toBe(false);
  });
});

describe('General tab', () => {
  beforeEach(() => {
    render(<SettingsDialog />);
    openSettings();
  });

  it('lists its sections in order', () => {
    const general = screen.getByRole('tabpanel', { name: 'General' });
    const labels = Array.from(general.querySelectorAll('.settings-section-label')).map((l) => l.textContent);
    expect(labels).toEqual(['Appearance', 'Connection Defaults', 'Behavior', 'Directory Sync', 'Session Logging', 'Master Password']);
  });

  it('choosing the light app theme switches the terminal theme at once, and back', async () => {
    const terminalTheme = screen.getByLabelText('Terminal Theme') as HTMLSelectElement;
    await userEvent.selectOptions(terminalTheme, 'Monokai');
    expect(stored().terminal_theme).toBe('monokai');

    await userEvent.selectOptions(screen.getByLabelText('App Theme'), 'Aero (Light)');
    expect(stored()).toMatchObject({ ui_theme: 'aero', terminal_theme: 'aero-light' });
    expect(terminalTheme.selectedOptions[0].textContent).toBe('Aero Light');

    await userEvent.selectOptions(terminalTheme, 'Solarized Dark');
    await userEvent.selectOptions(screen.getByLabelText('App Theme'), 'Deep Terminal (Dark)');
    expect(terminalTheme.selectedOptions[0].textContent).toBe('Dark');
  });

  it('stores the default user name as typed', async () => {
    const field = screen.getByLabelText('Default Username');
    expect(field).toHaveAttribute('placeholder', 'root');
    await userEvent.type(field, 'admin');
    expect(stored().default_username).toBe('admin');
  });

  it.each([
    ['Restore tabs on launch', 'restore_tabs', true],
    ['Confirm before closing tab', 'confirm_close', true],
    ['Follow SFTP from terminal directory', 'follow_sftp_from_terminal', false],
    ['Follow terminal with SFTP directory', 'follow_terminal_from_sftp', false],
  ] as const)('check box "%s" writes %s at once', async (label, key, initial) => {
    const box = screen.getByRole('checkbox', { name: label });
    expect(box).toHaveProperty('checked', initial);
    await userEvent.click(box);
    expect(setting(key)).toBe(!initial);
    expect(stored()[key]).toBe(!initial);
  });

  it('shows the directory-sync hints', () => {
    expect(
      screen.getByText((_, el) =>
        el?.textContent ===
        'SFTP navigates to the working directory as you cd in the terminal. Shell integration is automatically injected on connect; a brief export PROMPT_COMMAND=… line may appear in your terminal.',
      ),
    ).toHaveClass('settings-hint');
    expect(
      screen.getByText((_, el) => el?.textContent === 'Terminal runs cd when you navigate in the SFTP panel.'),
    ).toHaveClass('settings-hint');
  });
});

describe('bounded number fields', () => {
  beforeEach(() => {
    render(<SettingsDialog />);
    openSettings();
  });

  it.each([
    // label, key, what is typed after clearing, the stored value afterwards
    ['Terminal Font Size', 'font_size', '', 14],
    ['Terminal Font Size', 'font_size', '30', 14],
    ['Terminal Font Size', 'font_size', '9', 14],
    ['Terminal Font Size', 'font_size', '9.5', 14],
    ['Terminal Font Size', 'font_size', '10', 10],
    ['Terminal Font Size', 'font_size', '24', 24],
    ['Default SSH Port', 'default_port', '', 22],
    ['Default SSH Port', 'default_port', '0', 22],
    ['Default SSH Port', 'default_port', '65536', 6553],
    ['Default SSH Port', 'default_port', '2222', 2222],
    ['Default SSH Port', 'default_port', '65535', 65535],
  ] as const)('%s (%s): typing "%s" stores %i', async (label, key, typed, expected) => {
    const field = screen.getByLabelText(label) as HTMLInputElement;
    await userEvent.clear(field);
    if (typed) await userEvent.type(field, typed);
    expect(field.value).toBe(typed);
    expect(setting(key)).toBe(expected);
    if (expected === DEFAULT_SETTINGS[key]) expect(window.localStorage.getItem(SETTINGS_KEY)).toBeNull();
    else expect(stored()[key]).toBe(expected);

    // leaving the field shows what is stored
    await userEvent.tab();
    expect(field.value).toBe(String(expected));
  });
});

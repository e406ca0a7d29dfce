import { render, screen, waitFor } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';

const invoke = vi.fn();
vi.mock('../../../../ui/app/shell', () => ({
  invoke: (...args: unknown[]) => invoke(...args),
  listen: () => Promise.resolve(() => {}),
}));

import { AppShell } from '../../../../ui/app/AppShell';
import { GeneralTab } from '../../../../ui/app/settings/GeneralTab';
import { DEFAULT_SETTINGS, settingsStore } from '../../../../ui/app/stores/settingsStore';

// token, dark value, light value
const TOKENS: [string, string, string][] = [
  ['--color-bg-void', '#1e1e2e', '#e8ecf0'],
  ['--color-bg-base', '#232334', '#f0f2f5'],
  ['--color-bg-surface', '#2a2a3c', '#fff'],
  ['--color-bg-elevated', '#313145', '#f7f8fa'],
  ['--color-bg-hover', '#3a3a50', '#e3e8ef'],
  ['--color-bg-active', '#44445c', '#d0d8e4'],
  ['--color-border-subtle', '#35354a', '#e0e4ea'],
  ['--color-border', '#44445c', '#c8cfd8'],
  ['--color-border-strong', '#55556e', '#a8b4c4'],
  ['--color-text-primary', '#e4eaf4', '#1a2030'],
  ['--color-text-secondary', '#7889a4', '#5a6577'],
  ['--color-text-muted', '#3f4f68', '#8895a7'],
  ['--color-accent', '#22d3ee', '#2563eb'],
  ['--color-accent-dim', '#0e7490', '#1d4ed8'],
  ['--color-accent-glow', '#22d3ee1f', '#2563eb14'],
  ['--color-accent-text', '#67e8f9', '#1e40af'],
  ['--color-success', '#34d399', '#16a34a'],
  ['--color-error', '#fb7185', '#dc2626'],
  ['--color-warning', '#fbbf24', '#d97706'],
  ['--shadow-lg', '0 12px 40px #0000008c', '0 8px 30px #0000001f'],
  ['--radius-sm', '4px', '4px'],
  ['--radius-md', '8px', '8px'],
  ['--radius-lg', '12px', '12px'],
];

const root = document.documentElement;
const tokens = () => TOKENS.map(([name]) => getComputedStyle(root).getPropertyValue(name).trim());
const dark = TOKENS.map(([, value]) => value);
const light = TOKENS.map(([, , value]) => value);

// Vitest hands CSS imports over empty, and the UI's type setup has no Node types: read the
// stylesheet itself through Node's modules named at run time.
async function readStylesheet(relative: string): Promise<string> {
  const [fsName, urlName] = ['node:fs', 'node:url'];
  const { readFileSync } = await import(/* @vite-ignore */ fsName);
  const { fileURLToPath } = await import(/* @vite-ignore */ urlName);
  return readFileSync(fileURLToPath(new URL(relative, import.meta.url).href), 'utf8');
}

beforeAll(async () => {
  const style = document.createElement('style');
  style.textContent = await readStylesheet('../../../../ui/styles/tokens.css');
  document.head.appendChild(style);
});

beforeEach(() => {
  settingsStore.setState({ settings: { ...DEFAULT_SETTINGS }, showSettings: false });
  invoke.mockImplementation(async (command: string) => {
    if (command === 'get_all_data') return { sessions: [], folders: [], saved_commands: [], command_categories: [] };
    if (command === 'take_startup_notices_cmd') return [];
    return null;
  });
});

afterEach(() => root.removeAttribute('data-theme'));

describe('themes', () => {
  it('the light attribute swaps every token at once and removing it restores the dark ones', () => {
    expect(tokens()).toEqual(dark);
    root.setAttribute('data-theme', 'aero');
    expect(tokens()).toEqual(light);
    root.removeAttribute('data-theme');
    expect(tokens()).toEqual(dark);
  });

  it('choosing the app theme in the settings sets and clears data-theme on the root element', async () => {
    render(
      <>
        <AppShell />
        <GeneralTab />
      </>,
    );
    expect(root).not.toHaveAttribute('data-theme');

    await userEvent.selectOptions(screen.getByLabelText('App Theme'), 'Aero (Light)');
    await waitFor(() => expect(root).toHaveAttribute('data-theme', 'aero'));
    expect(getComputedStyle(root).getPropertyValue('--color-bg-surface').trim()).toBe('#fff');

    await userEvent.selectOptions(screen.getByLabelText('App Theme'), 'Deep Terminal (Dark)');
    await waitFor(() => expect(root).not.toHaveAttribute('data-theme'));
    expect(tokens()).toEqual(dark);
  });
});

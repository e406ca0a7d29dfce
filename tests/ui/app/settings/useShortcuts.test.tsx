import { fireEvent, render } from '@testing-library/react';
import { beforeEach, describe, expect, it, vi } from 'vitest';
import { useShortcuts } from '../../../../ui/app/settings/useShortcuts';
import { DEFAULT_SETTINGS, settingsStore } from '../../../../ui/app/stores/settingsStore';

function Harness({ onToggle }: { onToggle: () => void }) {
  useShortcuts(onToggle);
  return <input aria-label="somewhere" />;
}

/** Dispatches the key on the focused field (or the body) and says whether its default was kept. */
function press(init: KeyboardEventInit): boolean {
  return fireEvent.keyDown(document.activeElement ?? document.body, init);
}

beforeEach(() => {
  settingsStore.setState({ settings: { ...DEFAULT_SETTINGS }, showSettings: false });
});

describe('useShortcuts', () => {
  it.each([
    { name: 'Control+/', init: { key: '/', ctrlKey: true }, shortcuts: 1, settings: false, handled: true },
    { name: 'Meta+/', init: { key: '/', metaKey: true }, shortcuts: 1, settings: false, handled: true },
    { name: 'Control+,', init: { key: ',', ctrlKey: true }, shortcuts: 0, settings: true, handled: true },
    { name: 'Meta+,', init: { key: ',', metaKey: true }, shortcuts: 0, settings: true, handled: true },
    { name: '/ alone', init: { key: '/' }, shortcuts: 0, settings: false, handled: false },
    { name: ', alone', init: { key: ',' }, shortcuts: 0, settings: false, handled: false },
    { name: 'Alt+,', init: { key: ',', altKey: true }, shortcuts: 0, settings: false, handled: false },
    { name: 'Control+F', init: { key: 'f', ctrlKey: true }, shortcuts: 0, settings: false, handled: false },
    { name: 'Control+S', init: { key: 's', ctrlKey: true }, shortcuts: 0, settings: false, handled: false },
    { name: 'Escape', init: { key: 'Escape' }, shortcuts: 0, settings: false, handled: false },
  ])('$name', ({ init, shortcuts, settings, handled }) => {
    const onToggle = vi.fn();
    render(<Harness onToggle={onToggle} />);
    const defaultKept = press(init);
    expect(onToggle).toHaveBeenCalledTimes(shortcuts);
    expect(settingsStore.getState().showSettings).toBe(settings);
    expect(defaultKept).toBe(!handled);
  });

  it('toggles, also from inside a text field, and stops listening when unmounted', () => {
    const onToggle = vi.fn();
    const { getByLabelText, unmount } = render(<Harness onToggle={onToggle} />);
    getByLabelText('somewhere').focus();
    press({ key: ',', ctrlKey: true });
    expect(settingsStore.getState().showSettings).toBe(true);
    press({ key: ',', ctrlKey: true });
    expect(settingsStore.getState().showSettings).toBe(false);
    press({ key: '/', ctrlKey: true });
    press({ key: '/', ctrlKey: true });
    expect(onToggle).toHaveBeenCalledTimes(2);

    unmount();
    press({ key: ',', ctrlKey: true });
    press({ key: '/', ctrlKey: true });
    expect(settingsStore.getState().showSettings).toBe(false);
    expect(onToggle).toHaveBeenCalledTimes(2);
  });

  it('calls the latest callback after a re-render', () => {
    const first = vi.fn();
    const second = vi.fn();
    const { rerender } = render(<Harness onToggle={first} />);
    rerender(<Harness onToggle={second} />);
    press({ key: '/', ctrlKey: true });
    expect(first).not.toHaveBeenCalled();
    expect(second).toHaveBeenCalledTimes(1);
  });
});

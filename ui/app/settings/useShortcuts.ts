import { useEffect, useRef } from 'react';
import { settingsStore } from '../stores/settingsStore';

/**
 * The window's own keys, on the whole document: Control or Meta with "/" calls
 * `toggleShortcuts`, with "," toggles the settings dialog. Both keep the key's default action
 * from running. No other key is handled here.
 */
export function useShortcuts(toggleShortcuts: () => void): void {
  const toggleRef = useRef(toggleShortcuts);
  toggleRef.current = toggleShortcuts;

  useEffect(() => {
    const onKey = (event: KeyboardEvent) => {
      if (!(event.ctrlKey || event.metaKey)) return;
      if (event.key === '/') {
        event.preventDefault();
        toggleRef.current();
      } else if (event.key === ',') {
        event.preventDefault();
        settingsStore.getState().toggleSettings();
      }
    };
    document.addEventListener('keydown', onKey);
    return () => document.removeEventListener('keydown', onKey);
  }, []);
}

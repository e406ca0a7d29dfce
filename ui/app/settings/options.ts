export interface SelectOption {
  value: string;
  label: string;
}

export const APP_THEMES: readonly SelectOption[] = [
  { value: 'deep-terminal', label: 'Deep Terminal (Dark)' },
  { value: 'aero', label: 'Aero (Light)' },
];

export const TERMINAL_THEMES: readonly SelectOption[] = [
  { value: 'dark', label: 'Dark' },
  { value: 'solarized-dark', label: 'Solarized Dark' },
  { value: 'monokai', label: 'Monokai' },
  { value: 'aero-light', label: 'Aero Light' },
];

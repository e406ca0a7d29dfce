// Line icons of the crontab and process panels, drawn in the current text colour.
import { LineIcon } from '../app/widgets/icons';

export const RefreshIcon = () => (
  <LineIcon size={13}>
    <path d="M21 12a9 9 0 1 1-2.64-6.36" />
    <polyline points="21 3 21 9 15 9" />
  </LineIcon>
);

export const ClockIcon = () => (
  <LineIcon size={32} strokeWidth={1.5}>
    <circle cx="12" cy="12" r="9" />
    <polyline points="12 7 12 12 15 14" />
  </LineIcon>
);

export const AlertIcon = () => (
  <LineIcon size={28} strokeWidth={1.5}>
    <circle cx="12" cy="12" r="9" />
    <line x1="12" y1="8" x2="12" y2="12.5" />
    <line x1="12" y1="16" x2="12.01" y2="16" />
  </LineIcon>
);

// 14-pixel line icons of the right panel's buttons, drawn in the current text colour.
import type { ReactNode } from 'react';

function LineIcon({ children }: { children: ReactNode }) {
  return (
    <svg
      width={14}
      height={14}
      viewBox="0 0 24 24"
      fill="none"
      stroke="currentColor"
      strokeWidth={2}
      strokeLinecap="round"
      strokeLinejoin="round"
      aria-hidden="true"
    >
      {children}
    </svg>
  );
}

export const FilesIcon = () => (
  <LineIcon>
    <path d="M3 7a2 2 0 0 1 2-2h4l2 2h8a2 2 0 0 1 2 2v8a2 2 0 0 1-2 2H5a2 2 0 0 1-2-2z" />
  </LineIcon>
);

export const AiIcon = () => (
  <LineIcon>
    <path d="M12 3l1.8 4.2L18 9l-4.2 1.8L12 15l-1.8-4.2L6 9l4.2-1.8z" />
    <path d="M19 15l.8 1.7 1.7.8-1.7.8L19 20l-.8-1.7-1.7-.8 1.7-.8z" />
  </LineIcon>
);

export const CommandsIcon = () => (
  <LineIcon>
    <path d="M4 17l6-5-6-5" />
    <path d="M12 19h8" />
  </LineIcon>
);

export const CronIcon = () => (
  <LineIcon>
    <circle cx="12" cy="12" r="9" />
    <path d="M12 7v5l3 2" />
  </LineIcon>
);

export const ProcessesIcon = () => (
  <LineIcon>
    <path d="M3 12h4l3-8 4 16 3-8h4" />
  </LineIcon>
);

export const HidePanelIcon = () => (
  <LineIcon>
    <rect x="3" y="4" width="18" height="16" rx="2" />
    <path d="M15 4v16" />
    <path d="M9 10l2 2-2 2" />
  </LineIcon>
);

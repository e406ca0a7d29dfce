// Line icons of the sessions sidebar and the commands panel, drawn in the current text colour.
import type { ReactNode } from 'react';

function Icon({ size = 13, children }: { size?: number; children: ReactNode }) {
  return (
    <svg
      width={size}
      height={size}
      viewBox="0 0 24 24"
      fill="none"
      stroke="currentColor"
      strokeWidth={2}
      strokeLinecap="round"
      strokeLinejoin="round"
      aria-hidden="true"
      focusable="false"
    >
      {children}
    </svg>
  );
}

export const ServerIcon = () => (
  <Icon>
    <rect x="2" y="3" width="20" height="8" rx="2" />
    <rect x="2" y="13" width="20" height="8" rx="2" />
    <line x1="6" y1="7" x2="6.01" y2="7" />
    <line x1="6" y1="17" x2="6.01" y2="17" />
  </Icon>
);
export const FolderIcon = () => (
  <Icon>
    <path d="M3 6a2 2 0 0 1 2-2h4l2 2h8a2 2 0 0 1 2 2v10a2 2 0 0 1-2 2H5a2 2 0 0 1-2-2z" />
  </Icon>
);
export const KeyIcon = () => (
  <Icon size={11}>
    <circle cx="7.5" cy="15.5" r="4.5" />
    <path d="M10.7 12.3 21 2M16 7l3 3M14 9l2 2" />
  </Icon>
);
export const LockIcon = ({ open }: { open: boolean }) => (
  <Icon size={11}>
    <rect x="4" y="11" width="16" height="10" rx="2" />
    <path d={open ? 'M8 11V7a4 4 0 0 1 7.8-1.3' : 'M8 11V7a4 4 0 0 1 8 0v4'} />
  </Icon>
);
export const CheckIcon = () => (
  <Icon size={10}>
    <polyline points="20 6 9 17 4 12" />
  </Icon>
);
export const SettingsIcon = () => (
  <Icon size={14}>
    <circle cx="12" cy="12" r="3" />
    <path d="M12 2v3M12 19v3M2 12h3M19 12h3M4.9 4.9l2.1 2.1M17 17l2.1 2.1M4.9 19.1 7 17M17 7l2.1-2.1" />
  </Icon>
);
export const HideIcon = () => (
  <Icon size={14}>
    <polyline points="15 18 9 12 15 6" />
  </Icon>
);
export const CircleIcon = () => (
  <Icon size={11}>
    <circle cx="12" cy="12" r="9" />
  </Icon>
);
export const TerminalIcon = ({ size = 13 }: { size?: number }) => (
  <Icon size={size}>
    <polyline points="4 17 10 11 4 5" />
    <line x1="12" y1="19" x2="20" y2="19" />
  </Icon>
);
export const ChevronIcon = () => (
  <Icon size={11}>
    <polyline points="9 18 15 12 9 6" />
  </Icon>
);
export const CopyIcon = () => (
  <Icon size={12}>
    <rect x="9" y="9" width="13" height="13" rx="2" />
    <path d="M5 15H4a2 2 0 0 1-2-2V4a2 2 0 0 1 2-2h9a2 2 0 0 1 2 2v1" />
  </Icon>
);
export const EditIcon = () => (
  <Icon size={12}>
    <path d="M12 20h9" />
    <path d="M16.5 3.5a2.1 2.1 0 0 1 3 3L7 19l-4 1 1-4z" />
  </Icon>
);
export const DeleteIcon = () => (
  <Icon size={12}>
    <polyline points="3 6 5 6 21 6" />
    <path d="M19 6l-1 14a2 2 0 0 1-2 2H8a2 2 0 0 1-2-2L5 6M10 11v6M14 11v6M9 6V4h6v2" />
  </Icon>
);
export const ImportIcon = () => (
  <Icon size={14}>
    <path d="M21 15v4a2 2 0 0 1-2 2H5a2 2 0 0 1-2-2v-4" />
    <polyline points="7 10 12 15 17 10" />
    <line x1="12" y1="15" x2="12" y2="3" />
  </Icon>
);
export const ExportIcon = () => (
  <Icon size={14}>
    <path d="M21 15v4a2 2 0 0 1-2 2H5a2 2 0 0 1-2-2v-4" />
    <polyline points="17 8 12 3 7 8" />
    <line x1="12" y1="3" x2="12" y2="15" />
  </Icon>
);

// Line icons on a 24-unit grid, drawn in the current text colour.
import type { ReactNode } from 'react';

interface IconProps {
  size?: number;
}

export function LineIcon({ size, strokeWidth = 2, children }: { size: number; strokeWidth?: number; children: ReactNode }) {
  return (
    <svg
      width={size}
      height={size}
      viewBox="0 0 24 24"
      fill="none"
      stroke="currentColor"
      strokeWidth={strokeWidth}
      strokeLinecap="round"
      strokeLinejoin="round"
      aria-hidden="true"
      focusable="false"
    >
      {children}
    </svg>
  );
}

export function SearchIcon({ size = 13 }: IconProps) {
  return (
    <LineIcon size={size}>
      <circle cx="11" cy="11" r="8" />
      <line x1="21" y1="21" x2="16.65" y2="16.65" />
    </LineIcon>
  );
}

export function PlusIcon({ size = 12 }: IconProps) {
  return (
    <LineIcon size={size} strokeWidth={2.5}>
      <line x1="12" y1="5" x2="12" y2="19" />
      <line x1="5" y1="12" x2="19" y2="12" />
    </LineIcon>
  );
}

export function TrashIcon({ size = 13 }: IconProps) {
  return (
    <LineIcon size={size}>
      <path d="M3 6h18" />
      <path d="M19 6l-1 14a2 2 0 0 1-2 2H8a2 2 0 0 1-2-2L5 6" />
      <path d="M9 6V4a1 1 0 0 1 1-1h4a1 1 0 0 1 1 1v2" />
    </LineIcon>
  );
}

const EYE_OUTLINE = 'M2 12s3.5-7 10-7 10 7 10 7-3.5 7-10 7S2 12 2 12z';

export function EyeIcon({ size = 16 }: IconProps) {
  return (
    <LineIcon size={size}>
      <path d={EYE_OUTLINE} />
      <circle cx="12" cy="12" r="3" />
    </LineIcon>
  );
}

export function EyeOffIcon({ size = 16 }: IconProps) {
  return (
    <LineIcon size={size}>
      <path d={EYE_OUTLINE} />
      <line x1="3" y1="3" x2="21" y2="21" />
    </LineIcon>
  );
}

/** A warning triangle with an exclamation mark. */
export function WarningIcon({ size = 16 }: IconProps) {
  return (
    <LineIcon size={size}>
      <path d="M10.3 3.9 1.8 18a2 2 0 0 0 1.7 3h17a2 2 0 0 0 1.7-3L13.7 3.9a2 2 0 0 0-3.4 0z" />
      <line x1="12" y1="9" x2="12" y2="13" />
      <line x1="12" y1="17" x2="12.01" y2="17" />
    </LineIcon>
  );
}

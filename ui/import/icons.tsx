// Line icons of the import dialog.
import { LineIcon } from '../app/widgets/icons';

export const FolderIcon = ({ size = 12 }: { size?: number }) => (
  <LineIcon size={size}>
    <path d="M3 6a2 2 0 0 1 2-2h4l2 2h8a2 2 0 0 1 2 2v10a2 2 0 0 1-2 2H5a2 2 0 0 1-2-2z" />
  </LineIcon>
);

export const UploadIcon = ({ size = 28 }: { size?: number }) => (
  <LineIcon size={size} strokeWidth={1.6}>
    <path d="M21 15v4a2 2 0 0 1-2 2H5a2 2 0 0 1-2-2v-4" />
    <polyline points="17 8 12 3 7 8" />
    <line x1="12" y1="3" x2="12" y2="15" />
  </LineIcon>
);

export const CheckCircleIcon = ({ size = 40 }: { size?: number }) => (
  <LineIcon size={size} strokeWidth={1.8}>
    <circle cx="12" cy="12" r="10" />
    <polyline points="16.5 8.5 10.5 15 7.5 12" />
  </LineIcon>
);

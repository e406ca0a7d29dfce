// Line icons of the file browser, on the shared 24-unit grid.
import { LineIcon } from '../app/widgets/icons';

interface IconProps {
  size?: number;
}

export const FolderIcon = ({ size = 16 }: IconProps) => (
  <LineIcon size={size}>
    <path d="M22 19a2 2 0 0 1-2 2H4a2 2 0 0 1-2-2V5a2 2 0 0 1 2-2h5l2 3h9a2 2 0 0 1 2 2z" />
  </LineIcon>
);

export const FileIcon = ({ size = 16 }: IconProps) => (
  <LineIcon size={size}>
    <path d="M14 2H6a2 2 0 0 0-2 2v16a2 2 0 0 0 2 2h12a2 2 0 0 0 2-2V8z" />
    <polyline points="14 2 14 8 20 8" />
  </LineIcon>
);

export const BackIcon = ({ size = 14 }: IconProps) => (
  <LineIcon size={size}>
    <polyline points="15 18 9 12 15 6" />
  </LineIcon>
);

export const UpIcon = ({ size = 14 }: IconProps) => (
  <LineIcon size={size}>
    <polyline points="18 15 12 9 6 15" />
  </LineIcon>
);

export const RootIcon = ({ size = 14 }: IconProps) => (
  <LineIcon size={size}>
    <path d="M3 9l9-7 9 7v11a2 2 0 0 1-2 2H5a2 2 0 0 1-2-2z" />
  </LineIcon>
);

export const RefreshIcon = ({ size = 14 }: IconProps) => (
  <LineIcon size={size}>
    <polyline points="23 4 23 10 17 10" />
    <path d="M20.49 15a9 9 0 1 1-2.12-9.36L23 10" />
  </LineIcon>
);

export const CloseIcon = ({ size = 14 }: IconProps) => (
  <LineIcon size={size}>
    <line x1="18" y1="6" x2="6" y2="18" />
    <line x1="6" y1="6" x2="18" y2="18" />
  </LineIcon>
);

export const CopyIcon = ({ size = 13 }: IconProps) => (
  <LineIcon size={size}>
    <rect x="9" y="9" width="13" height="13" rx="2" />
    <path d="M5 15H4a2 2 0 0 1-2-2V4a2 2 0 0 1 2-2h9a2 2 0 0 1 2 2v1" />
  </LineIcon>
);

export const UploadIcon = ({ size = 13 }: IconProps) => (
  <LineIcon size={size}>
    <path d="M21 15v4a2 2 0 0 1-2 2H5a2 2 0 0 1-2-2v-4" />
    <polyline points="17 8 12 3 7 8" />
    <line x1="12" y1="3" x2="12" y2="15" />
  </LineIcon>
);

export const DownloadIcon = ({ size = 13 }: IconProps) => (
  <LineIcon size={size}>
    <path d="M21 15v4a2 2 0 0 1-2 2H5a2 2 0 0 1-2-2v-4" />
    <polyline points="7 10 12 15 17 10" />
    <line x1="12" y1="15" x2="12" y2="3" />
  </LineIcon>
);

export const NewFolderIcon = ({ size = 13 }: IconProps) => (
  <LineIcon size={size}>
    <path d="M22 19a2 2 0 0 1-2 2H4a2 2 0 0 1-2-2V5a2 2 0 0 1 2-2h5l2 3h9a2 2 0 0 1 2 2z" />
    <line x1="12" y1="11" x2="12" y2="17" />
    <line x1="9" y1="14" x2="15" y2="14" />
  </LineIcon>
);

export const RenameIcon = ({ size = 13 }: IconProps) => (
  <LineIcon size={size}>
    <path d="M12 20h9" />
    <path d="M16.5 3.5a2.1 2.1 0 0 1 3 3L7 19l-4 1 1-4z" />
  </LineIcon>
);

export const DeleteIcon = ({ size = 13 }: IconProps) => (
  <LineIcon size={size}>
    <polyline points="3 6 5 6 21 6" />
    <path d="M19 6l-1 14a2 2 0 0 1-2 2H8a2 2 0 0 1-2-2L5 6" />
    <path d="M10 11v6M14 11v6M9 6V4a1 1 0 0 1 1-1h4a1 1 0 0 1 1 1v2" />
  </LineIcon>
);

export const CheckIcon = ({ size = 13 }: IconProps) => (
  <LineIcon size={size}>
    <polyline points="20 6 9 17 4 12" />
  </LineIcon>
);

export const ListIcon = ({ size = 13 }: IconProps) => (
  <LineIcon size={size}>
    <line x1="8" y1="6" x2="21" y2="6" />
    <line x1="8" y1="12" x2="21" y2="12" />
    <line x1="8" y1="18" x2="21" y2="18" />
    <line x1="3" y1="6" x2="3.01" y2="6" />
    <line x1="3" y1="12" x2="3.01" y2="12" />
    <line x1="3" y1="18" x2="3.01" y2="18" />
  </LineIcon>
);

export const GridIcon = ({ size = 13 }: IconProps) => (
  <LineIcon size={size}>
    <rect x="3" y="3" width="7" height="7" />
    <rect x="14" y="3" width="7" height="7" />
    <rect x="3" y="14" width="7" height="7" />
    <rect x="14" y="14" width="7" height="7" />
  </LineIcon>
);

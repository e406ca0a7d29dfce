import { CircleIcon } from './icons';
import { FolderPicker } from './FolderPicker';
import { Modal } from './Modal';

export interface MoveToFolderDialogProps {
  name: string;
  currentFolderId: string | null;
  onSelect: (folderId: string | null) => void;
  onClose: () => void;
}

export function MoveToFolderDialog({ name, currentFolderId, onSelect, onClose }: MoveToFolderDialogProps) {
  const rootCurrent = currentFolderId === null;
  return (
    <Modal
      className="dialog folder-picker"
      title={
        <>
          Move <span className="folder-picker-title-name">{name}</span> to…
        </>
      }
      onClose={onClose}
      footer={
        <div className="folder-picker-footer">
          <button type="button" className="btn btn-sm" onClick={onClose}>
            Cancel
          </button>
        </div>
      }
    >
      <div className="folder-picker-list">
        <button
          type="button"
          className={`folder-picker-item${rootCurrent ? ' folder-picker-item--current' : ''}`}
          disabled={rootCurrent}
          onClick={() => onSelect(null)}
        >
          <CircleIcon />
          <span className="folder-picker-name">Root (no folder)</span>
          {rootCurrent && <span className="folder-picker-current">Current</span>}
        </button>
        <div className="folder-picker-separator" />
        <FolderPicker parentId={null} depth={0} currentFolderId={currentFolderId} onSelect={onSelect} />
      </div>
    </Modal>
  );
}

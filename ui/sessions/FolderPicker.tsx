import { dataStore } from '../app/stores/dataStore';
import { DEFAULT_FOLDER_COLOR, bySortOrder } from './treeRules';

export interface FolderPickerProps {
  parentId: string | null;
  depth: number;
  currentFolderId: string | null;
  onSelect: (folderId: string | null) => void;
}

export function FolderPicker({ parentId, depth, currentFolderId, onSelect }: FolderPickerProps) {
  const folders = dataStore((s) => s.folders);
  const level = bySortOrder(folders.filter((f) => f.parent_id === parentId));
  return (
    <>
      {level.map((folder) => {
        const current = folder.id === currentFolderId;
        return (
          <div key={folder.id}>
            <button
              type="button"
              className={`folder-picker-item${current ? ' folder-picker-item--current' : ''}`}
              style={{ paddingLeft: 28 + 20 * depth }}
              disabled={current}
              onClick={() => onSelect(folder.id)}
            >
              <span className="folder-picker-dot" style={{ background: folder.color || DEFAULT_FOLDER_COLOR }} />
              <span className="folder-picker-name">{folder.name}</span>
              {current && <span className="folder-picker-current">Current</span>}
            </button>
            <FolderPicker
              parentId={folder.id}
              depth={depth + 1}
              currentFolderId={currentFolderId}
              onSelect={onSelect}
            />
          </div>
        );
      })}
    </>
  );
}

import { useState } from 'react';
import { v4 as uuidv4 } from 'uuid';
import { dataStore } from '../app/stores/dataStore';
import type { Folder } from '../app/records';
import { Modal } from './Modal';

export const FOLDER_PALETTE = ['#58a6ff', '#3fb950', '#d29922', '#f85149', '#a371f7', '#f778ba', '#79c0ff', '#ffa657'];

export interface FolderDialogProps {
  folder?: Folder | null;
  parentId?: string | null;
  onClose: () => void;
}

export function FolderDialog({ folder = null, parentId = null, onClose }: FolderDialogProps) {
  const [name, setName] = useState(folder?.name ?? '');
  const [color, setColor] = useState(folder?.color ?? FOLDER_PALETTE[0]);
  const [saving, setSaving] = useState(false);
  const [error, setError] = useState('');
  const editMode = folder !== null;

  const save = async () => {
    const trimmed = name.trim();
    if (trimmed === '') return;
    setSaving(true);
    try {
      await dataStore.getState().saveFolder({
        id: folder ? folder.id : uuidv4(),
        name: trimmed,
        parent_id: folder ? folder.parent_id : (parentId ?? null),
        color,
        sort_order: folder ? folder.sort_order : 0,
      });
      onClose();
    } catch (e) {
      console.error('saveFolder error:', e);
      setError(`Failed to save folder: ${String(e)}`);
    } finally {
      setSaving(false);
    }
  };

  return (
    <Modal
      title={editMode ? 'Edit Folder' : 'New Folder'}
      onClose={onClose}
      footer={
        <>
          <button type="button" className="btn btn-sm" onClick={onClose}>
            Cancel
          </button>
          <button
            type="button"
            className="btn btn-sm btn-primary"
            disabled={name.trim() === '' || saving}
            onClick={save}
          >
            {saving ? 'Saving...' : editMode ? 'Save' : 'Create'}
          </button>
        </>
      }
    >
      <div className="form-group">
        <label className="form-label" htmlFor="folder-name">
          Name
        </label>
        <input
          id="folder-name"
          type="text"
          placeholder="Folder name"
          autoFocus
          value={name}
          onChange={(e) => setName(e.target.value)}
        />
      </div>
      <div className="form-group">
        <span className="form-label">Color</span>
        <div className="folder-palette">
          {FOLDER_PALETTE.map((c) => (
            <button
              key={c}
              type="button"
              title={c}
              aria-pressed={c === color}
              className="folder-swatch"
              style={{ background: c, borderColor: c === color ? 'var(--color-text-primary)' : 'transparent' }}
              onClick={() => setColor(c)}
            />
          ))}
        </div>
      </div>
      {error !== '' && (
        <div className="session-dialog-error" role="alert">
          {error}
        </div>
      )}
    </Modal>
  );
}

import { useState } from 'react';
import * as api from '../app/backendApi';
import { open } from '../app/shell';
import { dataStore } from '../app/stores/dataStore';
import { settingsStore } from '../app/stores/settingsStore';
import type { Session } from '../app/records';
import { Modal } from './Modal';
import { buildSession, initialFields, type SessionFields } from './sessionForm';

export interface SessionDialogProps {
  session?: Session | null;
  folderId?: string | null;
  onClose: () => void;
}

export function SessionDialog({ session = null, folderId = null, onClose }: SessionDialogProps) {
  const folders = dataStore((s) => s.folders);
  const settings = settingsStore((s) => s.settings);
  const [fields, setFields] = useState<SessionFields>(() => initialFields(session, folderId, settings));
  const [saving, setSaving] = useState(false);
  const [error, setError] = useState('');
  const editMode = session !== null;
  const set = (patch: Partial<SessionFields>) => setFields((f) => ({ ...f, ...patch }));

  const browse = async () => {
    try {
      const path = await open({ directory: false });
      if (path) set({ keyPath: path });
    } catch (e) {
      console.error('File dialog error:', e);
    }
  };

  const save = async () => {
    setError('');
    const result = buildSession(fields, session);
    if (!result.ok) {
      setError(result.error);
      return;
    }
    setSaving(true);
    try {
      await api.saveSession(result.session, result.password);
      await dataStore.getState().loadData();
      onClose();
    } catch (e) {
      console.error('saveSession error:', e);
      setError(`Failed to save session: ${String(e)}`);
    } finally {
      setSaving(false);
    }
  };

  const disabled = fields.name.trim() === '' || fields.host.trim() === '' || saving;

  return (
    <Modal
      title={editMode ? 'Edit Session' : 'New Session'}
      onClose={onClose}
      footer={
        <>
          <button type="button" className="btn btn-sm" onClick={onClose}>
            Cancel
          </button>
          <button type="button" className="btn btn-sm btn-primary" disabled={disabled} onClick={save}>
            {saving ? 'Saving...' : editMode ? 'Save' : 'Create'}
          </button>
        </>
      }
    >
      <div className="form-group">
        <label className="form-label" htmlFor="session-name">
          Name
        </label>
        <input
          id="session-name"
          type="text"
          placeholder="My Server"
          autoFocus
          value={fields.name}
          onChange={(e) => set({ name: e.target.value })}
        />
      </div>
      <div className="form-row">
        <div className="form-group">
          <label className="form-label" htmlFor="session-host">
            Host
          </label>
          <input
            id="session-host"
            type="text"
            placeholder="192.168.1.10 or server.example.com"
            value={fields.host}
            onChange={(e) => set({ host: e.target.value })}
          />
        </div>
        <div className="form-group" style={{ flex: '0 0 80px' }}>
          <label className="form-label" htmlFor="session-port">
            Port
          </label>
          <input
            id="session-port"
            type="number"
            min={1}
            max={65535}
            step={1}
            style={{ width: 80 }}
            value={fields.port}
            onChange={(e) => set({ port: e.target.value })}
          />
        </div>
      </div>
      <div className="form-group">
        <label className="form-label" htmlFor="session-username">
          Username
        </label>
        <input
          id="session-username"
          type="text"
          placeholder="root"
          value={fields.username}
          onChange={(e) => set({ username: e.target.value })}
        />
      </div>
      <div className="form-group">
        <span className="form-label">Authentication</span>
        <div className="session-auth-buttons">
          <button
            type="button"
            className={`btn btn-sm${fields.authKind === 'password' ? ' btn-primary' : ''}`}
            onClick={() => set({ authKind: 'password' })}
          >
            Password
          </button>
          <button
            type="button"
            className={`btn btn-sm${fields.authKind === 'key' ? ' btn-primary' : ''}`}
            onClick={() => set({ authKind: 'key' })}
          >
            Private Key
          </button>
        </div>
      </div>
      {error !== '' && (
        <div className="session-dialog-error" role="alert">
          {error}
        </div>
      )}
      {fields.authKind === 'password' ? (
        <div className="form-group">
          <label className="form-label" htmlFor="session-password">
            Password
          </label>
          <input
            id="session-password"
            type="password"
            placeholder={editMode ? 'Leave empty to keep current password' : 'Enter password'}
            value={fields.password}
            onChange={(e) => set({ password: e.target.value, passwordTouched: true })}
          />
        </div>
      ) : (
        <div className="form-group">
          <label className="form-label" htmlFor="session-key">
            Private Key Path
          </label>
          <div className="session-key-row">
            <input
              id="session-key"
              type="text"
              placeholder="~/.ssh/id_rsa"
              value={fields.keyPath}
              onChange={(e) => set({ keyPath: e.target.value })}
            />
            <button type="button" className="btn btn-sm" onClick={browse}>
              Browse
            </button>
          </div>
        </div>
      )}
      <div className="form-group">
        <label className="form-label" htmlFor="session-folder">
          Folder
        </label>
        <select
          id="session-folder"
          value={fields.folderId ?? ''}
          onChange={(e) => set({ folderId: e.target.value === '' ? null : e.target.value })}
        >
          <option value="">Root</option>
          {folders.map((f) => (
            <option key={f.id} value={f.id}>
              {f.name}
            </option>
          ))}
        </select>
      </div>
    </Modal>
  );
}

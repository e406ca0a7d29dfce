// Saved records and import candidates with test defaults.
import type { ImportCandidate } from '../../../ui/app/backendTypes';
import type { Folder, Session } from '../../../ui/app/records';

export const session = (id: string, extra: Partial<Session> = {}): Session => ({
  id,
  name: `srv-${id}`,
  host: `${id}.lan`,
  port: 22,
  username: 'root',
  auth_method: { type: 'Password' },
  folder_id: null,
  sort_order: 0,
  ...extra,
});

export const folder = (id: string, extra: Partial<Folder> = {}): Folder => ({
  id,
  name: `Folder ${id}`,
  parent_id: null,
  color: '#8b949e',
  sort_order: 0,
  ...extra,
});

export const candidate = (name: string, extra: Partial<ImportCandidate> = {}): ImportCandidate => ({
  temp_id: `id-${name}`,
  name,
  host: `${name}.lan`,
  port: 22,
  username: 'deploy',
  auth_type: 'password',
  key_path: null,
  folder_path: [],
  source_format: 'SshConfig',
  is_duplicate: false,
  selected: true,
  ...extra,
});

/** A candidate the store already holds, as the preview hands it out: unselected. */
export const duplicate = (name: string, extra: Partial<ImportCandidate> = {}) =>
  candidate(name, { is_duplicate: true, selected: false, ...extra });

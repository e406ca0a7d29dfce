// Validation and record building of the session dialog.
import { v4 as uuidv4 } from 'uuid';
import { parseBoundedInteger } from '../app/settings/numberField';
import type { Session } from '../app/records';

export type AuthKind = 'password' | 'key';

export interface SessionFields {
  name: string;
  host: string;
  /** The port field's text as typed; only a whole number 1-65535 is ever stored. */
  port: string;
  username: string;
  authKind: AuthKind;
  password: string;
  passwordTouched: boolean;
  keyPath: string;
  folderId: string | null;
}

const INVALID_HOST = /[\s;|&`]/;

export type BuildResult = { ok: true; session: Session; password: string | null } | { ok: false; error: string };

export function buildSession(fields: SessionFields, editing: Session | null): BuildResult {
  const name = fields.name.trim();
  if (name === '') return { ok: false, error: 'Name is required.' };
  const host = fields.host.trim();
  if (host === '') return { ok: false, error: 'Host is required.' };
  if (INVALID_HOST.test(host)) return { ok: false, error: 'Host contains invalid characters.' };
  const port = parseBoundedInteger(fields.port, 1, 65535);
  if (port === null) return { ok: false, error: 'Port must be an integer between 1 and 65535.' };
  const trimmedUser = fields.username.trim();
  if (trimmedUser === '' && fields.username !== '') {
    return { ok: false, error: 'Username must not be only whitespace.' };
  }
  const session: Session = {
    id: editing ? editing.id : uuidv4(),
    name,
    host,
    port,
    username: trimmedUser === '' ? 'root' : trimmedUser,
    auth_method: fields.authKind === 'key' ? { type: 'PrivateKey', path: fields.keyPath } : { type: 'Password' },
    folder_id: fields.folderId,
    sort_order: editing ? editing.sort_order : 0,
  };
  const password = fields.authKind === 'password' && fields.passwordTouched ? fields.password : null;
  return { ok: true, session, password };
}

export function initialFields(
  editing: Session | null,
  folderId: string | null,
  defaults: { default_port: number; default_username: string },
): SessionFields {
  if (editing) {
    return {
      name: editing.name,
      host: editing.host,
      port: String(editing.port),
      username: editing.username,
      authKind: editing.auth_method.type === 'PrivateKey' ? 'key' : 'password',
      password: '',
      passwordTouched: false,
      keyPath: editing.auth_method.type === 'PrivateKey' ? editing.auth_method.path : '',
      folderId: editing.folder_id,
    };
  }
  return {
    name: '',
    host: '',
    port: String(defaults.default_port),
    username: defaults.default_username,
    authKind: 'password',
    password: '',
    passwordTouched: true,
    keyPath: '',
    folderId: folderId ?? null,
  };
}

// Saved-data records in their JSON form, field names as the back end writes them.

export type AuthMethod = { type: 'Password' } | { type: 'PrivateKey'; path: string };

export interface Session {
  id: string;
  name: string;
  host: string;
  port: number;
  username: string;
  auth_method: AuthMethod;
  folder_id: string | null;
  sort_order: number;
}

export interface Folder {
  id: string;
  name: string;
  parent_id: string | null;
  color: string;
  sort_order: number;
}

export interface SavedCommand {
  id: string;
  command: string;
  description: string;
  session_id: string | null;
  category: string | null;
  sort_order: number;
}

export interface CommandCategory {
  id: string;
  name: string;
  sort_order: number;
}

export interface AppData {
  sessions: Session[];
  folders: Folder[];
  saved_commands?: SavedCommand[];
  command_categories?: CommandCategory[];
}

export type TabStatus = 'connecting' | 'connected' | 'disconnected' | 'error';

export interface TabInfo {
  id: string;
  session_id: string;
  session_name: string;
  status: TabStatus;
  host: string;
  username: string;
  error_message?: string;
}

// One wrapper per back-end command. Each returns the invoke promise unchanged: it resolves
// with the command's JSON result and rejects with the back end's text. An optional argument
// that the caller leaves out is sent as null.
import { invoke } from './shell';
import { sftpRequestGuard } from './sftpRequestGuard';
import type { AppData, CommandCategory, Folder, SavedCommand, Session } from './records';
import type {
  AiConfig,
  ConnectResult,
  CrontabData,
  ImportPreview,
  ImportRequest,
  ImportResult,
  ProcessEntry,
  ProcessSignal,
  RemoteFileEntry,
  SystemMetrics,
} from './backendTypes';

const orNull = <T>(value: T | null | undefined): T | null => (value === undefined ? null : value);

// Store
export const getAllData = () => invoke<AppData>('get_all_data');
export const saveSession = (session: Session, password?: string | null) =>
  invoke<null>('save_session_cmd', { session, password: orNull(password) });
export const deleteSession = (id: string) => invoke<null>('delete_session_cmd', { id });
export const saveFolder = (folder: Folder) => invoke<null>('save_folder_cmd', { folder });
export const deleteFolder = (id: string, deleteSessions: boolean) =>
  invoke<null>('delete_folder_cmd', { id, deleteSessions });
export const saveCommand = (command: SavedCommand) => invoke<null>('save_command_cmd', { command });
export const deleteCommand = (id: string) => invoke<null>('delete_command_cmd', { id });
export const saveCategory = (category: CommandCategory) =>
  invoke<null>('save_category_cmd', { category });
export const deleteCategory = (id: string) => invoke<null>('delete_category_cmd', { id });
export const getCredentialStatuses = () =>
  invoke<Record<string, boolean>>('get_credential_statuses');
export const takeStartupNotices = () => invoke<string[]>('take_startup_notices_cmd');

// Vault
export const checkMasterPasswordExists = () => invoke<boolean>('check_master_password_exists');
export const setupMasterPassword = (password: string, hint?: string | null) =>
  invoke<null>('setup_master_password', { password, hint: orNull(hint) });
export const unlockStore = (password: string) => invoke<boolean>('unlock_store', { password });
export const setPasswordHint = (hint?: string | null) =>
  invoke<null>('set_password_hint_cmd', { hint: orNull(hint) });
export const getPasswordHint = () => invoke<string | null>('get_password_hint_cmd');
export const isStoreUnlocked = () => invoke<boolean>('is_store_unlocked');
export const changeMasterPassword = (oldPassword: string, newPassword: string, hint?: string | null) =>
  invoke<null>('change_master_password_cmd', { oldPassword, newPassword, hint: orNull(hint) });
export const setMasterPasswordUnlocked = (newPassword: string, hint?: string | null) =>
  invoke<null>('set_master_password_unlocked_cmd', { newPassword, hint: orNull(hint) });
export const forceResetMasterPassword = () => invoke<null>('force_reset_master_password_cmd');
export const tryAutoUnlock = () => invoke<boolean>('try_auto_unlock');
export const rememberPassword = () => invoke<null>('remember_password_cmd');
export const enableAutoUnlock = () => invoke<null>('enable_auto_unlock_cmd');
export const disableAutoUnlock = (password: string) =>
  invoke<null>('disable_auto_unlock_cmd', { password });
export const getAutoUnlockEnabled = () => invoke<boolean>('get_auto_unlock_enabled_cmd');

// SSH terminal
export interface ConnectOptions {
  passwordOverride?: string | null;
  cols?: number;
  rows?: number;
  logEnabled?: boolean;
  logDir?: string | null;
}

export const connectSsh = (sessionId: string, tabId: string, options: ConnectOptions = {}) =>
  invoke<ConnectResult>('connect_ssh', {
    sessionId,
    tabId,
    passwordOverride: orNull(options.passwordOverride),
    cols: options.cols ?? 80,
    rows: options.rows ?? 24,
    logEnabled: options.logEnabled ?? false,
    logDir: options.logDir ? options.logDir : null,
  });
export const sshWrite = (tabId: string, data: string) => invoke<null>('ssh_write', { tabId, data });
export const sshResize = (tabId: string, cols: number, rows: number) =>
  invoke<null>('ssh_resize', { tabId, cols, rows });
export const disconnectSsh = (tabId: string) => invoke<null>('disconnect_ssh', { tabId });
export const respondHostKey = (host: string, port: number, accepted: boolean, attemptId?: string | null) =>
  invoke<null>('respond_host_key', { host, port, accepted, attemptId: orNull(attemptId) });

// Session logs
export const defaultSessionLogsDir = () => invoke<string>('default_session_logs_dir');
export const openSessionLogsDir = (dir?: string | null) =>
  invoke<null>('open_session_logs_dir', { dir: dir ? dir : null });
export const revealSessionLog = (tabId: string) => invoke<null>('reveal_session_log', { tabId });

// SFTP: every call but the cancel goes through the request guard
export const sftpOpen = (tabId: string) => sftpRequestGuard<string>('sftp_open', { tabId });
export const sftpListDir = (tabId: string, path: string) =>
  sftpRequestGuard<RemoteFileEntry[]>('sftp_list_dir', { tabId, path });
export const sftpReadFile = (tabId: string, path: string) =>
  sftpRequestGuard<string>('sftp_read_file', { tabId, path });
export const sftpWriteFile = (tabId: string, path: string, content: string) =>
  sftpRequestGuard<null>('sftp_write_file', { tabId, path, content });
export const sftpDelete = (tabId: string, path: string) =>
  sftpRequestGuard<null>('sftp_delete', { tabId, path });
export const sftpMkdir = (tabId: string, path: string) =>
  sftpRequestGuard<null>('sftp_mkdir', { tabId, path });
export const sftpRename = (tabId: string, oldPath: string, newPath: string) =>
  sftpRequestGuard<null>('sftp_rename', { tabId, oldPath, newPath });
export const sftpUpload = (tabId: string, localPath: string, remotePath: string) =>
  sftpRequestGuard<string>('sftp_upload', { tabId, localPath, remotePath });
export const sftpDownload = (tabId: string, remotePath: string, localPath: string) =>
  sftpRequestGuard<string>('sftp_download', { tabId, remotePath, localPath });
export const sftpCancelTransfer = (transferId: string) =>
  invoke<null>('sftp_cancel_transfer', { transferId });
export const sftpCopy = (tabId: string, sourcePath: string, destDir: string) =>
  sftpRequestGuard<null>('sftp_copy', { tabId, sourcePath, destDir });
export const sftpMove = (tabId: string, sourcePath: string, destDir: string) =>
  sftpRequestGuard<null>('sftp_move', { tabId, sourcePath, destDir });

// Remote tools
export const crontabList = (tabId: string) => invoke<CrontabData>('crontab_list', { tabId });
export const crontabSave = (tabId: string, content: string) =>
  invoke<null>('crontab_save', { tabId, content });
export const processList = (tabId: string) => invoke<ProcessEntry[]>('process_list', { tabId });
export const processKill = (tabId: string, pid: number, signal: ProcessSignal) =>
  invoke<string>('process_kill', { tabId, pid, signal });
export const monitorCollect = (tabId: string) => invoke<SystemMetrics>('monitor_collect', { tabId });

// AI assistant
export const aiSetConfig = (config: AiConfig) => invoke<null>('ai_set_config', { config });
export const aiTestConnection = (baseUrl: string, apiKey: string | null | undefined, model: string) =>
  invoke<string>('ai_test_connection', { baseUrl, apiKey: orNull(apiKey), model });
export const aiChat = (tabId: string, prompt: string, terminalContext?: string | null) =>
  invoke<null>('ai_chat', { tabId, prompt, terminalContext: orNull(terminalContext) });
export const aiAbortStream = (tabId: string) => invoke<null>('ai_abort_stream', { tabId });
export const aiClear = (tabId: string) => invoke<null>('ai_clear', { tabId });

// Import and export
export const importPreview = (path: string, format?: string | null) =>
  invoke<ImportPreview>('import_preview', { path, format: orNull(format) });
export const importExecute = (request: ImportRequest) =>
  invoke<ImportResult>('import_execute', { request });
// The export's own flow sends only the lists it was given.
export const exportNative = (exportPassword: string, sessionIds?: string[], folderIds?: string[]) => {
  const args: Record<string, unknown> = { exportPassword };
  if (sessionIds !== undefined) args.sessionIds = sessionIds;
  if (folderIds !== undefined) args.folderIds = folderIds;
  return invoke<string>('export_native_cmd', args);
};
// [sessions added, folders added], and a third number only when credentials of the file
// could not be decrypted and were left out.
export const importNative = (content: string, importPassword: string) =>
  invoke<[number, number] | [number, number, number]>('import_native_cmd', { content, importPassword });

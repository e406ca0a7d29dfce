import { beforeEach, describe, expect, it, vi } from 'vitest';

const invoke = vi.fn();
vi.mock('../../../ui/app/shell', () => ({ invoke: (...args: unknown[]) => invoke(...args), listen: vi.fn() }));

import * as api from '../../../ui/app/backendApi';
import { tabStore } from '../../../ui/app/stores/tabStore';

const SESSION = {
  id: 's1',
  name: 'web',
  host: 'web.example',
  port: 22,
  username: 'root',
  auth_method: { type: 'Password' as const },
  folder_id: null,
  sort_order: 0,
};

beforeEach(() => {
  invoke.mockReset();
  invoke.mockResolvedValue('ok');
  tabStore.setState({ tabs: [], activeTabId: null });
});

describe('backendApi argument objects', () => {
  const cases: [string, () => Promise<unknown>, string, Record<string, unknown> | undefined][] = [
    ['save session without password', () => api.saveSession(SESSION), 'save_session_cmd', { session: SESSION, password: null }],
    ['save session with password', () => api.saveSession(SESSION, 'pw'), 'save_session_cmd', { session: SESSION, password: 'pw' }],
    ['delete folder', () => api.deleteFolder('f', false), 'delete_folder_cmd', { id: 'f', deleteSessions: false }],
    ['notices', () => api.takeStartupNotices(), 'take_startup_notices_cmd', undefined],
    ['setup without hint', () => api.setupMasterPassword('secret-pw'), 'setup_master_password', { password: 'secret-pw', hint: null }],
    ['hint cleared', () => api.setPasswordHint(), 'set_password_hint_cmd', { hint: null }],
    [
      'change password',
      () => api.changeMasterPassword('old', 'new', 'h'),
      'change_master_password_cmd',
      { oldPassword: 'old', newPassword: 'new', hint: 'h' },
    ],
    [
      'set password while unlocked',
      () => api.setMasterPasswordUnlocked('new'),
      'set_master_password_unlocked_cmd',
      { newPassword: 'new', hint: null },
    ],
    ['disable auto-unlock', () => api.disableAutoUnlock('pw'), 'disable_auto_unlock_cmd', { password: 'pw' }],
    [
      'connect with defaults',
      () => api.connectSsh('s1', 't1'),
      'connect_ssh',
      { sessionId: 's1', tabId: 't1', passwordOverride: null, cols: 80, rows: 24, logEnabled: false, logDir: null },
    ],
    [
      'connect with everything',
      () => api.connectSsh('s1', 't1', { passwordOverride: 'pw', cols: 120, rows: 40, logEnabled: true, logDir: '/logs' }),
      'connect_ssh',
      { sessionId: 's1', tabId: 't1', passwordOverride: 'pw', cols: 120, rows: 40, logEnabled: true, logDir: '/logs' },
    ],
    [
      'connect with an empty log folder',
      () => api.connectSsh('s1', 't1', { logEnabled: true, logDir: '' }),
      'connect_ssh',
      { sessionId: 's1', tabId: 't1', passwordOverride: null, cols: 80, rows: 24, logEnabled: true, logDir: null },
    ],
    ['write', () => api.sshWrite('t1', 'bHM='), 'ssh_write', { tabId: 't1', data: 'bHM=' }],
    ['resize', () => api.sshResize('t1', 100, 30), 'ssh_resize', { tabId: 't1', cols: 100, rows: 30 }],
    [
      'host key without attempt',
      () => api.respondHostKey('h', 2222, true),
      'respond_host_key',
      { host: 'h', port: 2222, accepted: true, attemptId: null },
    ],
    ['open logs default folder', () => api.openSessionLogsDir(''), 'open_session_logs_dir', { dir: null }],
    ['open logs folder', () => api.openSessionLogsDir('/l'), 'open_session_logs_dir', { dir: '/l' }],
    ['kill', () => api.processKill('t1', 42, 'TERM'), 'process_kill', { tabId: 't1', pid: 42, signal: 'TERM' }],
    ['cancel transfer', () => api.sftpCancelTransfer('x'), 'sftp_cancel_transfer', { transferId: 'x' }],
    ['chat without context', () => api.aiChat('t1', 'hi'), 'ai_chat', { tabId: 't1', prompt: 'hi', terminalContext: null }],
    [
      'test connection without key',
      () => api.aiTestConnection('https://h/v1', undefined, 'm'),
      'ai_test_connection',
      { baseUrl: 'https://h/v1', apiKey: null, model: 'm' },
    ],
    ['preview without format', () => api.importPreview('/f.ini'), 'import_preview', { path: '/f.ini', format: null }],
    ['export everything', () => api.exportNative('pw'), 'export_native_cmd', { exportPassword: 'pw' }],
    [
      'export a selection',
      () => api.exportNative('pw', ['s'], []),
      'export_native_cmd',
      { exportPassword: 'pw', sessionIds: ['s'], folderIds: [] },
    ],
    ['import native', () => api.importNative('{}', 'pw'), 'import_native_cmd', { content: '{}', importPassword: 'pw' }],
  ];

  it.each(cases)('%s', async (_what, call, command, args) => {
    await expect(call()).resolves.toBe('ok');
    expect(invoke).toHaveBeenCalledTimes(1);
    if (args === undefined) expect(invoke.mock.calls[0]).toEqual([command]);
    else expect(invoke.mock.calls[0]).toEqual([command, args]);
  });

  it('passes the back end error text through unchanged', async () => {
    invoke.mockRejectedValueOnce('Command reveal_session_log not found');
    await expect(api.revealSessionLog('t1')).rejects.toBe('Command reveal_session_log not found');
  });

  it('has no wrapper that reads stored passwords', () => {
    expect(Object.keys(api).some((name) => /getPassword(?!Hint)/.test(name))).toBe(false);
  });
});

describe('SFTP wrappers go through the request guard', () => {
  const openTab = (status: 'connecting' | 'connected') => {
    const id = tabStore.getState().openTab({ id: 's', name: 'n', host: 'h', username: 'u' });
    tabStore.getState().updateTabStatus(id, status);
    invoke.mockClear();
    return id;
  };

  it('refuses without calling the back end while the terminal is not connected', async () => {
    const tabId = openTab('connecting');
    await expect(api.sftpListDir(tabId, '/')).rejects.toThrow('SFTP_CONNECTION_LOST: SSH is not connected');
    await expect(api.sftpListDir('no-such-tab', '/')).rejects.toThrow('SFTP_CONNECTION_LOST: SSH is not connected');
    expect(invoke).not.toHaveBeenCalled();
  });

  it('passes arguments and results through for a connected tab', async () => {
    const tabId = openTab('connected');
    invoke.mockResolvedValueOnce([]);
    await expect(api.sftpRename(tabId, '/a', '/b')).resolves.toEqual([]);
    expect(invoke).toHaveBeenCalledWith('sftp_rename', { tabId, oldPath: '/a', newPath: '/b' });
  });

  it('marks a lost connection, tells the browser and refuses until SFTP is opened again', async () => {
    const tabId = openTab('connected');
    const seen: unknown[] = [];
    const onLost = (event: Event) => seen.push((event as CustomEvent).detail);
    window.addEventListener('tarnowick:sftp-disconnected', onLost);
    invoke.mockRejectedValueOnce('Rename failed: Timeout');
    await expect(api.sftpRename(tabId, '/a', '/b')).rejects.toThrow('SFTP_CONNECTION_LOST: Rename failed: Timeout');
    expect(seen).toEqual([{ tabId }]);
    await expect(api.sftpListDir(tabId, '/')).rejects.toThrow('SFTP_CONNECTION_LOST: Reconnect SFTP to continue');
    invoke.mockResolvedValueOnce('token').mockResolvedValueOnce([]);
    await expect(api.sftpOpen(tabId)).resolves.toBe('token');
    await expect(api.sftpListDir(tabId, '/')).resolves.toEqual([]);
    window.removeEventListener('tarnowick:sftp-disconnected', onLost);
  });

  it('passes other failures through as the plain string', async () => {
    const tabId = openTab('connected');
    invoke.mockRejectedValueOnce('Timeout waiting for reply');
    await expect(api.sftpMkdir(tabId, '/x')).rejects.toBe('Timeout waiting for reply');
  });

  it('drops a result that arrives after the terminal left the connected state', async () => {
    const tabId = openTab('connected');
    let finish: (value: unknown) => void = () => {};
    invoke.mockReturnValueOnce(new Promise((resolve) => (finish = resolve)));
    const listing = api.sftpListDir(tabId, '/');
    tabStore.getState().updateTabStatus(tabId, 'disconnected');
    tabStore.getState().updateTabStatus(tabId, 'connected');
    finish([]);
    await expect(listing).rejects.toThrow('SFTP_STALE_REQUEST: Connection changed');
  });
});

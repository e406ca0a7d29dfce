import { describe, expect, it, vi } from 'vitest';
import { deferred } from '../deferred';

const invoke = vi.fn();
vi.mock('../../../ui/app/shell', () => ({ invoke: (...args: unknown[]) => invoke(...args), listen: vi.fn() }));

import * as api from '../../../ui/app/backendApi';
import type { TabStatus } from '../../../ui/app/records';
import { isSftpLoss } from '../../../ui/app/sftpRequestGuard';
import { tabStore } from '../../../ui/app/stores/tabStore';

let serial = 0;
// Each case gets a tab of its own, since the guard's generations and lost marks are module state.
function newTab(status: TabStatus = 'connected'): string {
  const id = `guard-tab-${++serial}`;
  tabStore.setState((state) => ({
    tabs: [...state.tabs, { id, session_id: 's', session_name: 'n', status, host: 'h', username: 'u' }],
  }));
  return id;
}
const setStatus = (id: string, status: TabStatus) => tabStore.getState().updateTabStatus(id, status);
const removeTab = (id: string) => tabStore.setState((state) => ({ tabs: state.tabs.filter((tab) => tab.id !== id) }));

function recordLosses() {
  const seen: string[] = [];
  const listener = (event: Event) => seen.push((event as CustomEvent<{ tabId: string }>).detail.tabId);
  window.addEventListener('tarnowick:sftp-disconnected', listener);
  return { seen, stop: () => window.removeEventListener('tarnowick:sftp-disconnected', listener) };
}

describe('loss patterns', () => {
  it.each([
    ['SFTP_CONNECTION_LOST: No SFTP session for tab t', true],
    ['sftp_connection_lost', true],
    ['Timeout', true],
    ['Rename failed: Timeout', true],
    ['Timeout waiting for reply', false],
    ['Rename failed: Timeouts', false],
    ['Rename failed:Timeout', false],
    ['Write error: RecvError: eof', true],
    ['SendError: closed', true],
    ['RecvError without colon', false],
    ['read_dir failed: I/O: channel closed', true],
    ['the channel is closed', true],
    ['Channel Is Closed', true],
    ['Write error: Broken pipe', true],
    ['connection reset by peer', true],
    ['Connection Closed', true],
    ['connection lost', true],
    ['No Connection: gone', true],
    ['nO cOnNeCtIoN', true],
    ['SSH not connected', true],
    ['Delete failed: Permission denied: denied', false],
    ['Source and destination are the same; nothing to do.', false],
    ['SFTP_NOT_FOUND: No such file: /x', false],
  ])('%j counts as a loss: %s', (message, lost) => {
    expect(isSftpLoss(message)).toBe(lost);
  });
});

describe('sftpRequestGuard', () => {
  it.each<[string, TabStatus | null]>([
    ['connecting', 'connecting'],
    ['disconnected', 'disconnected'],
    ['error', 'error'],
    ['a tab that does not exist', null],
  ])('refuses a call while the tab is %s, without calling the back end', async (_name, status) => {
    invoke.mockReset();
    const tab = status === null ? 'no-such-tab' : newTab(status);
    for (const call of [() => api.sftpOpen(tab), () => api.sftpListDir(tab, '/'), () => api.sftpCopy(tab, '/a', '/b')]) {
      await expect(call()).rejects.toThrow('SFTP_CONNECTION_LOST: SSH is not connected');
    }
    expect(invoke).not.toHaveBeenCalled();
  });

  it('passes results and plain failures through unchanged, under exactly the listed keys', async () => {
    const tab = newTab();
    invoke.mockReset().mockResolvedValueOnce('tok').mockResolvedValueOnce(null).mockRejectedValueOnce('Delete failed: No such file: x');
    await expect(api.sftpOpen(tab)).resolves.toBe('tok');
    await expect(api.sftpMove(tab, '/a', '/d')).resolves.toBeNull();
    await expect(api.sftpDelete(tab, '/x')).rejects.toBe('Delete failed: No such file: x');
    expect(invoke.mock.calls).toEqual([
      ['sftp_open', { tabId: tab }],
      ['sftp_move', { tabId: tab, sourcePath: '/a', destDir: '/d' }],
      ['sftp_delete', { tabId: tab, path: '/x' }],
    ]);
  });

  it('a loss marks the tab: every call but sftp_open is refused until SFTP is opened again', async () => {
    const tab = newTab();
    const losses = recordLosses();
    invoke.mockReset().mockResolvedValueOnce('tok').mockRejectedValueOnce('SFTP_CONNECTION_LOST: No SFTP session for tab x');
    await api.sftpOpen(tab);
    await expect(api.sftpListDir(tab, '/')).rejects.toThrow(/^SFTP_CONNECTION_LOST: SFTP_CONNECTION_LOST: No SFTP session/);
    expect(losses.seen).toEqual([tab]);
    invoke.mockClear();
    for (const call of [
      () => api.sftpListDir(tab, '/'),
      () => api.sftpReadFile(tab, '/f'),
      () => api.sftpUpload(tab, '/l', '/r'),
      () => api.sftpDownload(tab, '/r', '/l'),
    ]) {
      await expect(call()).rejects.toThrow('SFTP_CONNECTION_LOST: Reconnect SFTP to continue');
    }
    expect(invoke).not.toHaveBeenCalled();
    // the cancel is a plain call: it still goes out and its error is unchanged
    invoke.mockRejectedValueOnce('vault is locked');
    await expect(api.sftpCancelTransfer('tr')).rejects.toBe('vault is locked');
    invoke.mockResolvedValueOnce('tok2').mockResolvedValueOnce([]);
    await expect(api.sftpOpen(tab)).resolves.toBe('tok2');
    await expect(api.sftpListDir(tab, '/')).resolves.toEqual([]);
    expect(losses.seen).toEqual([tab]);
    losses.stop();
  });

  it.each<[string, (tab: string) => void]>([
    ['the terminal went away and came back', (tab) => {
      setStatus(tab, 'disconnected');
      setStatus(tab, 'connected');
    }],
    ['a new sftp_open started', (tab) => {
      void api.sftpOpen(tab);
    }],
  ])('an answer that arrives after %s is stale', async (_name, change) => {
    const tab = newTab();
    const reply = deferred<unknown>();
    invoke.mockReset().mockReturnValueOnce(reply.promise).mockResolvedValue('tok');
    const listing = api.sftpListDir(tab, '/');
    change(tab);
    reply.resolve([{ name: 'x' }]);
    await expect(listing).rejects.toThrow('SFTP_STALE_REQUEST: Connection changed');
  });

  it('a failure of a stale call is stale too, and marks nothing', async () => {
    const tab = newTab();
    const losses = recordLosses();
    const reply = deferred<unknown>();
    invoke.mockReset().mockReturnValueOnce(reply.promise).mockResolvedValue([]);
    const listing = api.sftpListDir(tab, '/');
    setStatus(tab, 'disconnected');
    setStatus(tab, 'connected');
    reply.reject('I/O: channel closed');
    await expect(listing).rejects.toThrow('SFTP_STALE_REQUEST: Connection changed');
    expect(losses.seen).toEqual([]);
    await expect(api.sftpListDir(tab, '/')).resolves.toEqual([]);
    losses.stop();
  });

  it('while two listings run, a loss of one makes the other stale even when it succeeds', async () => {
    const tab = newTab();
    const first = deferred<unknown>();
    const second = deferred<unknown>();
    invoke.mockReset().mockReturnValueOnce(first.promise).mockReturnValueOnce(second.promise);
    const a = api.sftpListDir(tab, '/a');
    const b = api.sftpListDir(tab, '/b');
    first.reject('read_dir failed: Timeout');
    await expect(a).rejects.toThrow('SFTP_CONNECTION_LOST: read_dir failed: Timeout');
    second.resolve([]);
    await expect(b).rejects.toThrow('SFTP_STALE_REQUEST: Connection changed');
  });

  it('forgets a closed tab when its last call ends', async () => {
    const tab = newTab();
    const reply = deferred<unknown>();
    invoke.mockReset().mockResolvedValueOnce('tok').mockRejectedValueOnce('Timeout').mockReturnValueOnce(reply.promise);
    await api.sftpOpen(tab);
    await expect(api.sftpListDir(tab, '/')).rejects.toThrow('SFTP_CONNECTION_LOST: Timeout');
    // lost: refused without a call
    await expect(api.sftpListDir(tab, '/')).rejects.toThrow('Reconnect SFTP to continue');
    // an open that is running when the tab closes ends stale and takes the tab's marks with it
    const opening = api.sftpOpen(tab);
    removeTab(tab);
    reply.resolve('tok2');
    await expect(opening).rejects.toThrow('SFTP_STALE_REQUEST: Connection changed');
    // a tab with the same id later starts afresh: not lost
    tabStore.setState((state) => ({
      tabs: [...state.tabs, { id: tab, session_id: 's', session_name: 'n', status: 'connected', host: 'h', username: 'u' }],
    }));
    invoke.mockResolvedValueOnce([]);
    await expect(api.sftpListDir(tab, '/')).resolves.toEqual([]);
  });
});

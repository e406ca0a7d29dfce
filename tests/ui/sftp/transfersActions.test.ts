import { beforeEach, describe, expect, it, vi } from 'vitest';

const invoke = vi.fn();
const open = vi.fn();
const save = vi.fn();
vi.mock('../../../ui/app/shell', () => ({
  invoke: (...args: unknown[]) => invoke(...args),
  listen: vi.fn(),
  open: (...args: unknown[]) => open(...args),
  save: (...args: unknown[]) => save(...args),
}));

import { downloadEntry, uploadDroppedFiles, uploadFromDialog, type TransferContext } from '../../../ui/sftp/transfers/transferActions';
import { tabStore } from '../../../ui/app/stores/tabStore';

let valid: boolean;
let uploadRunning: boolean;
let context: TransferContext & { showError: ReturnType<typeof vi.fn>; refresh: ReturnType<typeof vi.fn> };
let uploads: string[];

beforeEach(() => {
  valid = true;
  uploadRunning = false;
  uploads = [];
  context = {
    tabId: 't1',
    currentPath: '/srv',
    isValid: () => valid,
    isUploadRunning: () => uploadRunning,
    showError: vi.fn(),
    refresh: vi.fn(),
  };
  tabStore.setState({
    tabs: [{ id: 't1', session_id: 's1', session_name: 'web', status: 'connected', host: 'h', username: 'u' }],
    activeTabId: 't1',
  });
  invoke.mockReset();
  open.mockReset();
  save.mockReset();
  invoke.mockResolvedValue('id');
  vi.spyOn(console, 'error').mockImplementation(() => {});
});

const sent = () => invoke.mock.calls.map(([cmd, args]) => [cmd, args]);

describe('upload from the open dialog', () => {
  it('uploads the picked file into the shown folder and reloads', async () => {
    open.mockResolvedValue('/home/me/report.pdf');
    await uploadFromDialog(context);
    expect(sent()).toEqual([['sftp_upload', { tabId: 't1', localPath: '/home/me/report.pdf', remotePath: '/srv/report.pdf' }]]);
    expect(context.refresh).toHaveBeenCalledTimes(1);
  });

  it.each([
    ['an upload is running', () => (uploadRunning = true)],
    ['the panel is not valid', () => (valid = false)],
  ])('opens no dialog while %s', async (_label, arrange) => {
    arrange();
    await uploadFromDialog(context);
    expect(open).not.toHaveBeenCalled();
    expect(invoke).not.toHaveBeenCalled();
  });

  it('does nothing when the dialog is cancelled or the panel reset meanwhile', async () => {
    open.mockResolvedValueOnce(null);
    await uploadFromDialog(context);
    open.mockImplementationOnce(async () => {
      valid = false;
      return '/home/me/x';
    });
    await uploadFromDialog(context);
    expect(invoke).not.toHaveBeenCalled();
    expect(context.showError).not.toHaveBeenCalled();
  });

  it.each([
    ['a cancel stays silent', () => invoke.mockRejectedValue('Transfer cancelled'), []],
    ['a failed upload shows the toast', () => invoke.mockRejectedValue('Failed to create remote file: Permission denied: x'), ['Upload failed']],
    ['a failed dialog shows the toast', () => open.mockRejectedValue('no display'), ['Upload failed']],
  ])('%s', async (_label, arrange, toasts) => {
    open.mockResolvedValue('/home/me/a');
    arrange();
    await uploadFromDialog(context);
    expect(context.showError.mock.calls.map(([m]) => m)).toEqual(toasts);
    expect(context.refresh).not.toHaveBeenCalled();
  });
});

describe('dropped files', () => {
  const files = (...paths: (string | undefined)[]) => paths.map((path) => Object.assign(new File([''], 'f'), path ? { path } : {}));
  const track = () =>
    invoke.mockImplementation(async (_cmd: string, args: { localPath: string }) => {
      uploads.push(args.localPath);
      if (args.localPath.endsWith('cancel-me')) throw new Error('SFTP: Transfer cancelled');
      if (args.localPath.endsWith('broken')) throw 'Read error: Is a directory';
      return 'id';
    });

  it.each([
    ['go one after another, skipping files without a path', ['/l/a', undefined, '/l/b'], ['/l/a', '/l/b'], [], 1],
    ['stop quietly at a cancel and still reload', ['/l/a', '/l/cancel-me', '/l/c'], ['/l/a', '/l/cancel-me'], [], 1],
    ['stop at a failure with the toast and no reload', ['/l/broken', '/l/c'], ['/l/broken'], ['Upload failed'], 0],
  ])('%s', async (_label, dropped, tried, toasts, reloads) => {
    track();
    await uploadDroppedFiles(context, files(...dropped));
    expect(uploads).toEqual(tried);
    expect(context.showError.mock.calls.map(([m]) => m)).toEqual(toasts);
    expect(context.refresh).toHaveBeenCalledTimes(reloads);
  });

  it('are ignored while an upload runs', async () => {
    uploadRunning = true;
    await uploadDroppedFiles(context, files('/l/a'));
    expect(invoke).not.toHaveBeenCalled();
  });

  it('stop silently when the panel resets between uploads', async () => {
    invoke.mockImplementation(async (_cmd: string, args: { localPath: string }) => {
      uploads.push(args.localPath);
      valid = false;
      return 'id';
    });
    await uploadDroppedFiles(context, files('/l/a', '/l/b'));
    expect(uploads).toEqual(['/l/a']);
    expect(context.refresh).not.toHaveBeenCalled();
  });
});

describe('download through the save dialog', () => {
  const entry = (name: string, isDir: boolean) => ({ name, path: `/srv/${name}`, is_dir: isDir, size: 1, modified: null, permissions: null });

  it.each([
    ['a file proposes its name', entry('app.log', false), 'app.log'],
    ['a folder proposes a ZIP', entry('www', true), 'www.zip'],
  ])('%s', async (_label, item, proposed) => {
    save.mockResolvedValue('/home/me/out');
    await downloadEntry(context, item);
    expect(save).toHaveBeenCalledWith({ defaultPath: proposed });
    expect(sent()).toEqual([['sftp_download', { tabId: 't1', remotePath: item.path, localPath: '/home/me/out' }]]);
    expect(context.refresh).not.toHaveBeenCalled();
  });

  it.each([
    ['a cancelled dialog sends nothing', null, undefined, []],
    ['a cancelled download stays silent', '/o', 'Transfer cancelled', []],
    ['a failed download shows the toast', '/o', 'destination not permitted', ['Download failed']],
  ])('%s', async (_label, picked, failure, toasts) => {
    save.mockResolvedValue(picked);
    if (failure) invoke.mockRejectedValue(failure);
    await downloadEntry(context, entry('a', false));
    expect(context.showError.mock.calls.map(([m]) => m)).toEqual(toasts);
    if (picked === null) expect(invoke).not.toHaveBeenCalled();
  });
});

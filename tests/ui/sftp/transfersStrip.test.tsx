import { act, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

const invoke = vi.fn();
const handlers = new Map<string, (event: { event: string; payload: unknown }) => void>();
vi.mock('../../../ui/app/shell', () => ({
  DRAG_DROP: 'shell:drag-drop',
  invoke: (...args: unknown[]) => invoke(...args),
  listen: (name: string, handler: (event: { event: string; payload: unknown }) => void) => {
    handlers.set(name, handler);
    return Promise.resolve(() => handlers.delete(name));
  },
}));

import { TransferStrip, type TransferStripProps } from '../../../ui/sftp/transfers/TransferStrip';
import type { TransferProgress } from '../../../ui/sftp/transfers/transferRows';
import { tabStore } from '../../../ui/app/stores/tabStore';

const tab = (id: string) => ({ id, session_id: 's1', session_name: 'web', status: 'connected' as const, host: 'h', username: 'u' });

let props: TransferStripProps & Record<'onRefresh' | 'onError' | 'onUploadRunningChange', ReturnType<typeof vi.fn>>;

beforeEach(() => {
  vi.useFakeTimers();
  handlers.clear();
  invoke.mockReset();
  invoke.mockResolvedValue(null);
  tabStore.setState({ tabs: [tab('t1'), tab('t2')], activeTabId: 't1' });
  props = {
    tabId: 't1',
    sessionToken: 'tok',
    sftpState: 'ready',
    resetCount: 0,
    currentPath: '/srv',
    onRefresh: vi.fn(),
    onError: vi.fn(),
    onUploadRunningChange: vi.fn(),
  };
});

afterEach(() => {
  vi.useRealTimers();
  // jsdom has no layout; the modal-drop case gives the page an elementFromPoint of its own
  delete (document as { elementFromPoint?: unknown }).elementFromPoint;
  document.querySelector('.dialog-overlay')?.remove();
});

async function mount(over: Partial<TransferStripProps> = {}) {
  const view = render(<TransferStrip {...props} {...over} />);
  await act(async () => {});
  return { rerender: (next: Partial<TransferStripProps>) => view.rerender(<TransferStrip {...props} {...over} {...next} />) };
}

function emit(over: Partial<TransferProgress>) {
  const payload: TransferProgress = {
    tab_id: 't1',
    session_id: 'tok',
    transfer_id: 'x1',
    direction: 'download',
    file_name: 'site.zip',
    bytes_sent: 0,
    total_bytes: 100,
    status: 'progress',
    ...over,
  };
  const name = `sftp-${payload.direction}-progress-t1`;
  act(() => handlers.get(name)!({ event: name, payload }));
}

const row = () => document.querySelector('.sftp-transfer-row');
const label = () => document.querySelector('.sftp-transfer-label')?.textContent;

describe('TransferStrip rows', () => {
  it('shows nothing before the first event', async () => {
    await mount();
    expect(document.querySelector('.sftp-transfer-strip')).toBeNull();
  });

  it('ignores events of another SFTP session', async () => {
    await mount();
    emit({ session_id: 'old-token' });
    expect(row()).toBeNull();
  });

  it('shows a folder download from preparing through the percentage to its removal', async () => {
    await mount();
    emit({ phase: 'preparing', total_bytes: 0 });
    expect(row()).toHaveClass('sftp-transfer-row', 'sftp-transfer-row--download');
    expect(row()).toHaveAttribute('title', 'Downloading site.zip');
    expect(label()).toBe('Preparing ZIP…');
    emit({ phase: 'transferring', bytes_sent: 25 });
    expect(label()).toBe('25%');
    emit({ phase: 'complete', bytes_sent: 100, status: 'done' });
    expect(label()).toBe('Done');
    expect(row()).toHaveClass('sftp-transfer-row--done');
    expect(screen.queryByRole('button', { name: /Cancel/ })).toBeNull();
    act(() => vi.advanceTimersByTime(1199));
    expect(row()).not.toBeNull();
    act(() => vi.advanceTimersByTime(1));
    expect(row()).toBeNull();
  });

  it('keeps a failed row for 2 s', async () => {
    await mount();
    emit({ direction: 'upload', file_name: 'a.bin' });
    emit({ direction: 'upload', file_name: 'a.bin', status: 'error' });
    expect(label()).toBe('Failed');
    act(() => vi.advanceTimersByTime(1999));
    expect(row()).toHaveClass('sftp-transfer-row--error');
    act(() => vi.advanceTimersByTime(1));
    expect(row()).toBeNull();
  });

  it('shows the speed only after 750 ms of growth', async () => {
    await mount();
    emit({ bytes_sent: 0 });
    act(() => vi.advanceTimersByTime(500));
    emit({ bytes_sent: 50 });
    expect(document.querySelector('.sftp-transfer-speed')).toBeNull();
    act(() => vi.advanceTimersByTime(500));
    emit({ bytes_sent: 2_097_152, total_bytes: 4_194_304 });
    expect(document.querySelector('.sftp-transfer-speed')).toHaveTextContent('2.0 MB/s');
  });

  it('turns running rows into interrupted ones on a reset; they ignore later events and stay', async () => {
    const { rerender } = await mount();
    emit({ bytes_sent: 40 });
    rerender({ resetCount: 1, sessionToken: null });
    expect(label()).toBe('Interrupted');
    rerender({ resetCount: 1, sessionToken: 'tok' });
    emit({ status: 'done', bytes_sent: 100 });
    act(() => vi.advanceTimersByTime(5000));
    expect(label()).toBe('Interrupted');
  });

  it('cancels through the row button and logs a failure only', async () => {
    const error = vi.spyOn(console, 'error').mockImplementation(() => {});
    await mount();
    emit({ direction: 'upload', file_name: 'big.iso' });
    invoke.mockRejectedValueOnce('vault is locked');
    fireEvent.click(screen.getByRole('button', { name: 'Cancel upload of big.iso' }));
    await act(async () => {});
    expect(invoke).toHaveBeenCalledWith('sftp_cancel_transfer', { transferId: 'x1' });
    expect(error).toHaveBeenCalledWith('sftp_cancel_transfer error:', 'vault is locked');
    expect(label()).toBe('0%');
  });

  it('reports a running upload to the panel', async () => {
    await mount();
    emit({ direction: 'upload' });
    expect(props.onUploadRunningChange).toHaveBeenLastCalledWith(true);
    emit({ direction: 'upload', status: 'cancelled' });
    expect(props.onUploadRunningChange).toHaveBeenLastCalledWith(false);
  });
});

describe('TransferStrip skipped notice', () => {
  it('announces each new count once and forgets it when the transfer ends', async () => {
    await mount();
    const paths = Array.from({ length: 20 }, (_, i) => `/srv/l${i}`);
    emit({ phase: 'preparing', skipped_count: 2, skipped_paths: paths.slice(0, 2) });
    emit({ phase: 'preparing', skipped_count: 2, skipped_paths: paths.slice(0, 2) });
    emit({ phase: 'preparing', skipped_count: 30, skipped_paths: paths });
    emit({ phase: 'complete', status: 'done', skipped_count: 30, skipped_paths: paths });
    expect(props.onError.mock.calls.map(([m]) => m)).toEqual([
      'Skipped 2 unsupported entries: /srv/l0, /srv/l1',
      'Skipped 30 unsupported entries: /srv/l0, /srv/l1, /srv/l2, /srv/l3, /srv/l4 and 25 more',
    ]);
  });
});

describe('TransferStrip native drop', () => {
  const drop = (paths: string[]) => act(() => handlers.get('shell:drag-drop')!({ event: 'shell:drag-drop', payload: { paths, x: 1, y: 1 } }));

  it('uploads the dropped files of the active tab into the shown folder and reloads', async () => {
    await mount();
    drop(['/home/me/a.txt', '/home/me/b.txt']);
    await act(async () => {});
    expect(invoke.mock.calls).toEqual([
      ['sftp_upload', { tabId: 't1', localPath: '/home/me/a.txt', remotePath: '/srv/a.txt' }],
      ['sftp_upload', { tabId: 't1', localPath: '/home/me/b.txt', remotePath: '/srv/b.txt' }],
    ]);
    expect(props.onRefresh).toHaveBeenCalledTimes(1);
  });

  it.each([
    ['the tab is not the active one', () => tabStore.setState({ activeTabId: 't2' }), {}],
    ['no session is open', () => {}, { sessionToken: null, resetCount: 1 }],
    ['an upload runs', () => emit({ direction: 'upload' }), {}],
    [
      'the drop lands on a modal dialog',
      () => {
        const overlay = document.body.appendChild(document.createElement('div'));
        overlay.className = 'dialog-overlay';
        const inner = overlay.appendChild(document.createElement('input'));
        document.elementFromPoint = () => inner;
      },
      {},
    ],
  ] as [string, () => void, Partial<TransferStripProps>][])('is ignored while %s', async (_label, arrange, change) => {
    const { rerender } = await mount();
    arrange();
    rerender(change);
    drop(['/home/me/a.txt']);
    await act(async () => {});
    expect(invoke.mock.calls.filter(([cmd]) => cmd === 'sftp_upload')).toEqual([]);
  });
});

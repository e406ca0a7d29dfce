import { act, fireEvent, render, screen, waitFor } from '@testing-library/react';
import { beforeEach, describe, expect, it, vi } from 'vitest';
import { deferred } from '../deferred';

const invoke = vi.fn();
vi.mock('../../../ui/app/shell', () => ({ invoke: (...args: unknown[]) => invoke(...args), listen: vi.fn() }));
// Monaco needs a real layout engine; a text area stands in for the widget with the same props.
vi.mock('../../../ui/sftp/editor/CodeEditor', () => ({
  default: ({ value, language, theme, onChange }: { value: string; language: string; theme: string; onChange: (t: string) => void }) => (
    <textarea aria-label="code" data-language={language} data-theme={theme} value={value} onChange={(e) => onChange(e.target.value)} />
  ),
}));

import { RemoteFileEditor } from '../../../ui/sftp/editor/RemoteFileEditor';
import { tabStore } from '../../../ui/app/stores/tabStore';
import { settingsStore } from '../../../ui/app/stores/settingsStore';

const PATH = '/srv/app/config.json';

type Call = { cmd: string; args: Record<string, unknown> };
let calls: Call[];
let answers: Record<string, Array<ReturnType<typeof deferred<unknown>>>>;

function answerNext(cmd: string) {
  const d = deferred<unknown>();
  (answers[cmd] ??= []).push(d);
  return d;
}

beforeEach(() => {
  calls = [];
  answers = {};
  invoke.mockReset();
  invoke.mockImplementation((cmd: string, args: Record<string, unknown>) => {
    calls.push({ cmd, args });
    const queued = answers[cmd]?.shift();
    return queued ? queued.promise : Promise.resolve(null);
  });
  tabStore.setState({
    tabs: [{ id: 't1', session_id: 's1', session_name: 'web', status: 'connected', host: 'h', username: 'u' }],
    activeTabId: 't1',
  });
  settingsStore.getState().updateSettings({ ui_theme: 'deep-terminal' });
});

const writes = () => calls.filter((c) => c.cmd === 'sftp_write_file').map((c) => c.args.content);
const code = () => screen.getByLabelText('code') as HTMLTextAreaElement;
const saveButton = () => screen.getByRole('button', { name: /^(Save|Saving\.\.\.)$/ });
const type = (text: string) => fireEvent.change(code(), { target: { value: text } });
const ctrlS = () => fireEvent.keyDown(document, { key: 's', ctrlKey: true });

async function openEditor(text = 'original', props: { connected?: boolean; onClose?: () => void } = {}) {
  const read = answerNext('sftp_read_file');
  const onClose = props.onClose ?? vi.fn();
  const view = render(<RemoteFileEditor tabId="t1" filePath={PATH} onClose={onClose} connected={props.connected ?? true} />);
  expect(screen.getByText('Loading file...')).toBeInTheDocument();
  await act(async () => read.resolve(text));
  await screen.findByLabelText('code');
  const rerender = (connected: boolean) =>
    view.rerender(<RemoteFileEditor tabId="t1" filePath={PATH} onClose={onClose} connected={connected} />);
  return { onClose, rerender };
}

describe('RemoteFileEditor loading', () => {
  it('reads the file once and shows it with its language and theme, clean', async () => {
    await openEditor('{"a": 1}');
    expect(calls).toEqual([{ cmd: 'sftp_read_file', args: { tabId: 't1', path: PATH } }]);
    expect(code().value).toBe('{"a": 1}');
    expect(code().dataset.language).toBe('json');
    expect(code().dataset.theme).toBe('vs-dark');
    expect(screen.getByText('JSON')).toBeInTheDocument();
    expect(screen.getByText('Ctrl+S to save')).toBeInTheDocument();
    expect(saveButton()).toBeDisabled();
  });

  it('shows the load error as it came and loads again on Retry', async () => {
    const read = answerNext('sftp_read_file');
    render(<RemoteFileEditor tabId="t1" filePath={PATH} onClose={vi.fn()} />);
    await act(async () => read.reject('File is too large (3 MB). Maximum is 2 MB. Use scp or rsync for large files.'));
    expect(screen.getByRole('heading', { name: 'Error' })).toBeInTheDocument();
    expect(screen.getByText('File is too large (3 MB). Maximum is 2 MB. Use scp or rsync for large files.')).toBeInTheDocument();
    const again = answerNext('sftp_read_file');
    fireEvent.click(screen.getByRole('button', { name: 'Retry' }));
    await act(async () => again.resolve('now it fits'));
    expect(code().value).toBe('now it fits');
  });

  it('keeps Retry disabled while not connected', async () => {
    const read = answerNext('sftp_read_file');
    const view = render(<RemoteFileEditor tabId="t1" filePath={PATH} onClose={vi.fn()} />);
    await act(async () => read.reject('Permission denied'));
    view.rerender(<RemoteFileEditor tabId="t1" filePath={PATH} onClose={vi.fn()} connected={false} />);
    expect(screen.getByRole('button', { name: 'Retry' })).toBeDisabled();
  });

  it('ignores a read that answers after the connection dropped', async () => {
    const read = answerNext('sftp_read_file');
    const view = render(<RemoteFileEditor tabId="t1" filePath={PATH} onClose={vi.fn()} />);
    view.rerender(<RemoteFileEditor tabId="t1" filePath={PATH} onClose={vi.fn()} connected={false} />);
    await act(async () => read.resolve('late text'));
    expect(code().value).toBe('');
    expect(screen.getByRole('status')).toHaveTextContent(
      'SFTP disconnected. Your edits are preserved; saving is available after reconnection.',
    );
  });
});

describe('RemoteFileEditor saving', () => {
  it('marks edits dirty and saves the text, which makes it clean', async () => {
    await openEditor();
    type('changed');
    expect(screen.getByText('*')).toBeInTheDocument();
    const write = answerNext('sftp_write_file');
    fireEvent.click(saveButton());
    expect(saveButton()).toHaveTextContent('Saving...');
    await act(async () => write.resolve(null));
    expect(writes()).toEqual(['changed']);
    expect(screen.queryByText('*')).not.toBeInTheDocument();
    expect(saveButton()).toBeDisabled();
  });

  it('stays dirty when typing continues during the save', async () => {
    await openEditor();
    type('first');
    const write = answerNext('sftp_write_file');
    fireEvent.click(saveButton());
    type('first and more');
    await act(async () => write.resolve(null));
    expect(writes()).toEqual(['first']);
    expect(screen.getByText('*')).toBeInTheDocument();
  });

  it('Ctrl+S rewrites an unchanged file, and twice in a row sends one write', async () => {
    await openEditor('same');
    const write = answerNext('sftp_write_file');
    ctrlS();
    ctrlS();
    await act(async () => write.resolve(null));
    expect(writes()).toEqual(['same']);
    expect(saveButton()).toBeDisabled();
  });

  it('Ctrl+S saves only the editor that is shown, not those of hidden tabs', async () => {
    const reads = [answerNext('sftp_read_file'), answerNext('sftp_read_file'), answerNext('sftp_read_file')];
    render(
      <>
        <div hidden>
          <RemoteFileEditor tabId="t1" filePath="/hidden/by-attribute.txt" onClose={vi.fn()} />
        </div>
        <div style={{ display: 'none' }}>
          <RemoteFileEditor tabId="t1" filePath="/hidden/by-style.txt" onClose={vi.fn()} />
        </div>
        <RemoteFileEditor tabId="t1" filePath="/shown.txt" onClose={vi.fn()} />
      </>,
    );
    await act(async () => reads.forEach((read) => read.resolve('text')));
    ctrlS();
    await waitFor(() => expect(calls.filter((c) => c.cmd === 'sftp_write_file').map((c) => c.args.path)).toEqual(['/shown.txt']));
  });

  it.each([
    [
      'nothing was loaded because SFTP was never ready',
      async () => {
        render(<RemoteFileEditor tabId="t1" filePath={PATH} onClose={vi.fn()} connected={false} />);
        await screen.findByLabelText('code');
      },
      0,
    ],
    [
      'SFTP was lost after the load',
      async () => (await openEditor()).rerender(false),
      0,
    ],
    [
      'a save is still running',
      async () => {
        await openEditor();
        answerNext('sftp_write_file');
        ctrlS();
      },
      1,
    ],
    [
      'the load failed',
      async () => {
        const read = answerNext('sftp_read_file');
        render(<RemoteFileEditor tabId="t1" filePath={PATH} onClose={vi.fn()} />);
        await act(async () => read.reject('Permission denied: denied'));
      },
      0,
    ],
  ])('Ctrl+S sends no further write when %s', async (_label, arrange, before) => {
    await arrange();
    ctrlS();
    await act(async () => {});
    expect(writes()).toHaveLength(before);
  });

  it('keeps the text and shows the failure when a save fails', async () => {
    await openEditor();
    type('precious');
    const write = answerNext('sftp_write_file');
    fireEvent.click(saveButton());
    await act(async () => write.reject('Failed to flush remote file: Permission denied: denied'));
    expect(screen.getByRole('alert')).toHaveTextContent('Failed to save: Failed to flush remote file: Permission denied: denied');
    expect(code().value).toBe('precious');
    expect(saveButton()).toBeEnabled();
    fireEvent.click(screen.getByRole('button', { name: 'Dismiss' }));
    expect(screen.queryByRole('alert')).not.toBeInTheDocument();
  });

  it('drops the answer of a save that outlived the connection', async () => {
    const { rerender } = await openEditor();
    type('edited');
    const write = answerNext('sftp_write_file');
    fireEvent.click(saveButton());
    rerender(false);
    await act(async () => write.reject('Failed to flush remote file: Failure: quota'));
    expect(screen.queryByText(/Failed to save/)).not.toBeInTheDocument();
    expect(screen.getByText('*')).toBeInTheDocument();
  });

  it('keeps edits across a lost connection, blocks saving, and does not read again after the reconnect', async () => {
    const { rerender } = await openEditor();
    type('typed while online');
    rerender(false);
    type('typed while offline');
    expect(saveButton()).toBeDisabled();
    ctrlS();
    expect(writes()).toEqual([]);
    rerender(true);
    expect(calls.filter((c) => c.cmd === 'sftp_read_file')).toHaveLength(1);
    expect(code().value).toBe('typed while offline');
    expect(screen.getByText('*')).toBeInTheDocument();
    fireEvent.click(saveButton());
    await waitFor(() => expect(writes()).toEqual(['typed while offline']));
  });
});

describe('RemoteFileEditor closing', () => {
  const backdrop = () => document.querySelector('.dialog-overlay')!;

  it.each([
    ['the ×', () => fireEvent.click(screen.getByRole('button', { name: 'Close editor' }))],
    ['a press on the backdrop', () => fireEvent.mouseDown(backdrop())],
  ])('closes a clean editor at once through %s', async (_label, close) => {
    const { onClose } = await openEditor();
    close();
    expect(onClose).toHaveBeenCalledTimes(1);
  });

  it('asks first when dirty; Cancel keeps it, Don\'t Save closes', async () => {
    const { onClose } = await openEditor();
    type('unsaved');
    fireEvent.mouseDown(backdrop());
    expect(screen.getByText('This file has unsaved changes.')).toBeInTheDocument();
    expect(onClose).not.toHaveBeenCalled();
    fireEvent.click(screen.getByRole('button', { name: 'Cancel' }));
    expect(screen.queryByText('This file has unsaved changes.')).not.toBeInTheDocument();
    fireEvent.click(screen.getByRole('button', { name: 'Close editor' }));
    fireEvent.click(screen.getByRole('button', { name: "Don't Save" }));
    expect(onClose).toHaveBeenCalledTimes(1);
    expect(writes()).toEqual([]);
  });

  it.each([
    ['closes after a clean save', false, 1],
    ['stays open when typing went on during the save', true, 0],
  ])('the prompt\'s Save %s', async (_label, typeDuring, closes) => {
    const { onClose } = await openEditor();
    type('v1');
    fireEvent.click(screen.getByRole('button', { name: 'Close editor' }));
    const write = answerNext('sftp_write_file');
    const promptSave = screen.getAllByRole('button', { name: 'Save' })[0];
    fireEvent.click(promptSave);
    if (typeDuring) type('v2');
    await act(async () => write.resolve(null));
    expect(writes()).toEqual(['v1']);
    expect(onClose).toHaveBeenCalledTimes(closes);
  });

  it('disables the prompt\'s Save while disconnected', async () => {
    const { rerender } = await openEditor();
    type('unsaved');
    rerender(false);
    fireEvent.click(screen.getByRole('button', { name: 'Close editor' }));
    for (const button of screen.getAllByRole('button', { name: 'Save' })) expect(button).toBeDisabled();
  });
});

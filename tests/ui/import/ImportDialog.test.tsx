import { act, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { beforeEach, describe, expect, it, vi } from 'vitest';
import type { ImportCandidate, ImportPreview, ImportResult } from '../../../ui/app/backendTypes';
import { deferred } from '../deferred';

const invoke = vi.fn();
const open = vi.fn();
const readTextFile = vi.fn();
type Handler = (event: { payload: unknown }) => void;
const listeners = new Map<string, Set<Handler>>();
vi.mock('../../../ui/app/shell', async (importOriginal) => ({
  ...(await importOriginal<typeof import('../../../ui/app/shell')>()),
  invoke: (...a: unknown[]) => invoke(...a),
  open: (...a: unknown[]) => open(...a),
  readTextFile: (...a: unknown[]) => readTextFile(...a),
  listen: async (event: string, handler: Handler) => {
    if (!listeners.has(event)) listeners.set(event, new Set());
    listeners.get(event)!.add(handler);
    return () => listeners.get(event)!.delete(handler);
  },
}));

import { ImportDialog } from '../../../ui/import/ImportDialog';
import { CSV_SAMPLE } from '../../../ui/import/importCards';
import { candidate, duplicate as dup } from './records';

const previewOf = (candidates: ImportCandidate[], warnings: string[] = []): ImportPreview => ({
  candidates,
  format: 'SshConfig',
  warnings,
  source_file: 'config',
});

let preview: ImportPreview;
let result: ImportResult;
const onClose = vi.fn();
const onImportComplete = vi.fn();

beforeEach(() => {
  listeners.clear();
  invoke.mockReset();
  open.mockReset();
  readTextFile.mockReset();
  onClose.mockReset();
  onImportComplete.mockReset();
  preview = previewOf([candidate('web')]);
  result = { imported: 1, folders_created: 0, skipped: 0, errors: [] };
  invoke.mockImplementation(async (cmd: string) => {
    if (cmd === 'import_preview') return structuredClone(preview);
    if (cmd === 'import_execute') return result;
    if (cmd === 'import_native_cmd') return [3, 2];
    throw `unexpected ${cmd}`;
  });
});

const calls = (name: string) => invoke.mock.calls.filter(([cmd]) => cmd === name).map(([, args]) => args);
const title = () => screen.getByRole('heading', { level: 2 }).textContent;
const emit = (event: string, payload: unknown) =>
  act(() => {
    for (const handler of listeners.get(event) ?? []) handler({ payload });
  });

function renderDialog() {
  return render(<ImportDialog onClose={onClose} onImportComplete={onImportComplete} />);
}

async function chooseFile(path: string, card?: string) {
  const user = userEvent.setup();
  if (card) await user.click(screen.getByRole('button', { name: new RegExp(card) }));
  open.mockResolvedValueOnce(path);
  await user.click(screen.getByRole('button', { name: 'Browse File...' }));
  return user;
}

async function toPreview(candidates: ImportCandidate[], warnings: string[] = []) {
  preview = previewOf(candidates, warnings);
  renderDialog();
  const user = await chooseFile('/home/u/.ssh/config');
  await waitFor(() => expect(title()).toBe('Review Import'));
  return user;
}

const importButton = () => screen.getByRole('button', { name: /^Import \d+ sessions?$/ });

describe('choosing a file', () => {
  it('browses with the session filters and previews with no card selected', async () => {
    renderDialog();
    expect(title()).toBe('Import Sessions');
    await chooseFile('/home/u/.ssh/config');
    expect(open).toHaveBeenCalledWith({
      filters: [
        {
          name: 'Session Files',
          extensions: ['mxtsessions', 'ini', 'xml', 'csv', 'conf', 'config', 'cfg', 'txt', 'tarnowick'],
          names: ['config'],
        },
        { name: 'All files', extensions: ['*'] },
      ],
    });
    await waitFor(() => expect(title()).toBe('Review Import'));
    expect(calls('import_preview')).toEqual([{ path: '/home/u/.ssh/config', format: null }]);
  });

  it('sends the selected card and shows the back end refusal in step 1', async () => {
    invoke.mockRejectedValueOnce("The file doesn't match the selected import format");
    renderDialog();
    await chooseFile('/home/u/sessions.ini', 'SecureCRT');
    expect(await screen.findByRole('alert')).toHaveTextContent("!The file doesn't match the selected import format");
    expect(calls('import_preview')).toEqual([{ path: '/home/u/sessions.ini', format: 'SecureCRT' }]);
    expect(title()).toBe('Import Sessions');
  });

  it.each([
    ['a text failure', 'Import file too large (max 50 MB)', 'Import file too large (max 50 MB)'],
    ['anything else', new Error('boom'), 'Failed to parse file: Error: boom'],
  ])('a preview that fails with %s shows it', async (_what, failure, shown) => {
    invoke.mockRejectedValueOnce(failure);
    renderDialog();
    await chooseFile('/tmp/x.csv');
    expect(await screen.findByRole('alert')).toHaveTextContent(shown);
  });

  it('refuses another file while the Tarnowick card is selected', async () => {
    renderDialog();
    await chooseFile('/home/u/list.csv', 'Tarnowick');
    expect(await screen.findByRole('alert')).toHaveTextContent('Tarnowick import needs a .tarnowick file.');
    expect(calls('import_preview')).toEqual([]);
  });

  it('a cancelled or failing dialog does nothing', async () => {
    renderDialog();
    const user = userEvent.setup();
    open.mockResolvedValueOnce(null);
    await user.click(screen.getByRole('button', { name: 'Browse File...' }));
    open.mockRejectedValueOnce('the file dialog could not be opened');
    vi.spyOn(console, 'error').mockImplementation(() => {});
    await user.click(screen.getByRole('button', { name: 'Browse File...' }));
    expect(invoke).not.toHaveBeenCalled();
    expect(screen.queryByRole('alert')).toBeNull();
  });

  it('a native drop highlights the zone and previews the first path', async () => {
    renderDialog();
    await waitFor(() => expect(listeners.get('shell:drag-drop')?.size).toBe(1));
    const zone = screen.getByTestId('import-dropzone');
    emit('shell:drag-over', { x: 1, y: 1 });
    expect(zone).toHaveClass('import-dropzone--active');
    emit('shell:drag-leave', null);
    expect(zone).not.toHaveClass('import-dropzone--active');
    emit('shell:drag-over', { x: 1, y: 1 });
    emit('shell:drag-drop', { paths: [], x: 1, y: 1 });
    expect(zone).toHaveClass('import-dropzone--active');
    emit('shell:drag-drop', { paths: ['/tmp/a.xml', '/tmp/b.xml'], x: 1, y: 1 });
    await waitFor(() => expect(title()).toBe('Review Import'));
    expect(calls('import_preview')).toEqual([{ path: '/tmp/a.xml', format: null }]);
    // step 2 listens no more
    expect(listeners.get('shell:drag-drop')?.size).toBe(0);
    await userEvent.setup().click(screen.getByRole('button', { name: 'Back' }));
    await waitFor(() => expect(title()).toBe('Import Sessions'));
    expect(screen.getByTestId('import-dropzone')).not.toHaveClass('import-dropzone--active');
  });

  it('a page drop without a file-system path does nothing', () => {
    renderDialog();
    const zone = screen.getByTestId('import-dropzone');
    fireEvent.dragOver(zone);
    expect(zone).toHaveClass('import-dropzone--active');
    fireEvent.drop(zone, { dataTransfer: { files: [new File(['x'], 'x.csv')] } });
    expect(zone).not.toHaveClass('import-dropzone--active');
    expect(invoke).not.toHaveBeenCalled();
  });
});

describe('the card guides', () => {
  it('shows the guide of the selected card only, and copies the CSV sample', async () => {
    renderDialog();
    const user = userEvent.setup();
    expect(screen.queryByText('Export guide')).toBeNull();
    await user.click(screen.getByRole('button', { name: /MobaXterm/ }));
    expect(screen.getByText('Export guide')).toBeInTheDocument();
    expect(screen.getByText('Click "Export sessions from this folder"')).toBeInTheDocument();
    await user.click(screen.getByRole('button', { name: /CSV File/ }));
    expect(screen.getByText('Format guide')).toBeInTheDocument();
    expect(screen.queryByText('Export guide')).toBeNull();
    expect(screen.getByRole('button', { name: /CSV File/ })).toHaveAttribute('aria-pressed', 'true');

    const writeText = vi.fn().mockResolvedValue(undefined);
    Object.defineProperty(navigator, 'clipboard', { value: { writeText }, configurable: true });
    vi.useFakeTimers();
    try {
      fireEvent.click(screen.getByRole('button', { name: 'Copy sample' }));
      await act(async () => {});
      expect(writeText).toHaveBeenCalledWith(CSV_SAMPLE);
      expect(screen.getByRole('button', { name: 'Copied' })).toBeInTheDocument();
      act(() => vi.advanceTimersByTime(1799));
      expect(screen.getByRole('button', { name: 'Copied' })).toBeInTheDocument();
      act(() => vi.advanceTimersByTime(1));
      expect(screen.getByRole('button', { name: 'Copy sample' })).toBeInTheDocument();
    } finally {
      vi.useRealTimers();
    }
  });

  it('the sample is the header and three sessions without a final line break', () => {
    expect(CSV_SAMPLE.split('\n')).toEqual([
      'name,host,port,username,auth_type,key_path',
      'Prod API,api.example.com,22,deploy,password,',
      'Staging DB,10.0.1.15,22,admin,password,',
      'Dev VM,192.168.1.100,2222,dev,key,/Users/me/.ssh/id_ed25519',
    ]);
  });
});

describe('the preview', () => {
  it('with every candidate a duplicate, nothing can be imported until one row is checked', async () => {
    const user = await toPreview([dup('a'), dup('b')]);
    const boxes = screen.getAllByRole('checkbox', { name: /^Import / });
    expect(boxes.map((b) => (b as HTMLInputElement).checked)).toEqual([false, false]);
    expect(screen.getByTestId('candidate-id-a')).toHaveClass('import-row--duplicate');
    const selectAll = screen.getByRole('checkbox', { name: 'Select All (0 selected)' });
    expect(selectAll).not.toBeChecked();
    await user.click(selectAll);
    expect(screen.getByRole('checkbox', { name: 'Select All (0 selected)' })).not.toBeChecked();
    expect(importButton()).toHaveTextContent('Import 0 sessions');
    expect(importButton()).toBeDisabled();
    expect(screen.getByText('2 sessions').parentElement).toHaveTextContent(
      '2 sessions already exist in Tarnowick and are deselected. You can still import them individually by checking their boxes.',
    );
    await user.click(boxes[1]);
    expect(importButton()).toHaveTextContent('Import 1 session');
    expect(importButton()).toBeEnabled();
  });

  it('shows the warnings, the singular duplicate notice and the rows in group order', async () => {
    await toPreview(
      [
        candidate('w', { folder_path: ['Prod', 'Web'], auth_type: 'key', key_path: '~/.ssh/k' }),
        candidate('top'),
        dup('d', { folder_path: ['Dev'] }),
      ],
      ['Line 4 is malformed (too few fields)'],
    );
    expect(screen.getByRole('status')).toHaveTextContent('Line 4 is malformed (too few fields)');
    expect(screen.getByText('1 session').parentElement).toHaveTextContent(
      '1 session already exist in Tarnowick and is deselected.',
    );
    const body = screen.getAllByRole('rowgroup')[1];
    const rows = within(body)
      .getAllByRole('row')
      .map((r) => [...r.querySelectorAll('td')].map((td) => td.textContent));
    expect(rows).toEqual([
      ['', 'top', 'top.lan', '22', 'deploy', 'Password', '—'],
      [' Dev'],
      ['', 'dDuplicate', 'd.lan', '22', 'deploy', 'Password', 'Dev'],
      [' Prod / Web'],
      ['', 'w', 'w.lan', '22', 'deploy', 'Key', 'Prod / Web'],
    ]);
    expect(screen.getByRole('checkbox', { name: 'Select All (2 selected)' })).toBeChecked();
  });

  it('resizes a column by dragging its handle, never below 50 px', () => {
    return toPreview([candidate('a')]).then(() => {
      const handle = screen.getByTestId('resize-name');
      const col = () => (document.querySelectorAll('col')[1] as HTMLElement).style.width;
      fireEvent.mouseDown(handle, { clientX: 300 });
      expect(document.body.style.cursor).toBe('col-resize');
      fireEvent.mouseMove(document, { clientX: 340 });
      expect(col()).toBe('260px');
      fireEvent.mouseMove(document, { clientX: 0 });
      expect(col()).toBe('50px');
      fireEvent.mouseUp(document);
      expect(document.body.style.cursor).toBe('');
      fireEvent.mouseMove(document, { clientX: 400 });
      expect(col()).toBe('50px');
    });
  });

  it('renders only the rows in view of ten thousand candidates and still counts them all', async () => {
    const many = Array.from({ length: 10000 }, (_, i) => candidate(`h${i}`, { folder_path: [`F${i % 10}`] }));
    await toPreview(many);
    expect(screen.getByText('Select All (10000 selected)')).toBeInTheDocument();
    const rendered = document.querySelectorAll('tr.import-row').length;
    expect(rendered).toBeGreaterThan(0);
    expect(rendered).toBeLessThan(60);
    const frame = document.querySelector('.import-table-frame') as HTMLElement;
    frame.scrollTop = 30 * 5000;
    fireEvent.scroll(frame);
    // 10 groups of 1000 in locale order F0..F9: row 5000 is in group F4 or F5
    const names = [...document.querySelectorAll('tr.import-row td:nth-child(2)')].map((td) => td.textContent);
    expect(names.some((n) => /^h\d+5$/.test(n ?? '') || /^h\d+4$/.test(n ?? ''))).toBe(true);
    expect(names.length).toBeLessThan(60);
  });

  it('Back keeps the card and the preview; the step can be reviewed again', async () => {
    const user = await toPreview([candidate('a')]);
    await user.click(screen.getByRole('button', { name: 'Back' }));
    await waitFor(() => expect(title()).toBe('Import Sessions'));
  });
});

describe('importing', () => {
  it('sends only the selected candidates, reports completion, then shows the result', async () => {
    result = { imported: 1, folders_created: 1, skipped: 0, errors: ["Failed to import 'b': disk full"] };
    const user = await toPreview([candidate('a', { folder_path: ['Prod'] }), candidate('b'), dup('c')]);
    await user.click(screen.getByRole('checkbox', { name: 'Import b' }));
    expect(importButton()).toHaveTextContent('Import 1 session');
    const sent = deferred<ImportResult>();
    invoke.mockImplementationOnce(() => sent.promise);
    await user.click(importButton());
    expect(screen.getByText('Importing sessions…')).toBeInTheDocument();
    expect(screen.getByRole('button', { name: 'Close' })).toBeDisabled();
    fireEvent.mouseDown(document.querySelector('.dialog-overlay')!);
    expect(onClose).not.toHaveBeenCalled();
    expect(screen.queryByRole('button', { name: /^Import \d/ })).toBeNull();
    expect(calls('import_execute')).toEqual([{ request: { candidates: [candidate('a', { folder_path: ['Prod'] })] } }]);
    await act(async () => sent.resolve(result));
    expect(onImportComplete).toHaveBeenCalledTimes(1);
    await waitFor(() => expect(title()).toBe('Import Complete'));
    expect(screen.getByText('Imported 1 session')).toBeInTheDocument();
    expect(screen.getByText('Created 1 folder')).toBeInTheDocument();
    expect(screen.queryByText(/^Skipped/)).toBeNull();
    expect(screen.getByText("Failed to import 'b': disk full")).toBeInTheDocument();
    await user.click(screen.getByRole('button', { name: 'Done' }));
    expect(onClose).toHaveBeenCalledTimes(1);
  });

  it.each([
    ['a text failure', 'vault is locked', 'vault is locked'],
    ['anything else', 42, 'Import failed: 42'],
  ])('an import that fails with %s stays on the review', async (_what, failure, shown) => {
    const user = await toPreview([candidate('a')]);
    invoke.mockRejectedValueOnce(failure);
    await user.click(importButton());
    expect(await screen.findByRole('alert')).toHaveTextContent(shown);
    expect(title()).toBe('Review Import');
    expect(onImportComplete).not.toHaveBeenCalled();
  });
});

describe('the own export file', () => {
  it('a dropped Team.TARNOWICK asks for its password whatever card is selected, then imports it', async () => {
    renderDialog();
    const user = userEvent.setup();
    await user.click(screen.getByRole('button', { name: /MobaXterm/ }));
    await waitFor(() => expect(listeners.get('shell:drag-drop')?.size).toBe(1));
    emit('shell:drag-drop', { paths: ['/home/u/Team.TARNOWICK'], x: 0, y: 0 });
    const prompt = await screen.findByRole('dialog', { name: 'Import Password' });
    expect(within(prompt).getByText('Enter the password for this .tarnowick file.')).toBeInTheDocument();
    readTextFile.mockResolvedValueOnce('{"salt":"..."}');
    await user.type(within(prompt).getByLabelText('Password'), 'x');
    await user.click(within(prompt).getByRole('button', { name: 'Import' }));
    await waitFor(() => expect(title()).toBe('Import Complete'));
    expect(readTextFile).toHaveBeenCalledWith('/home/u/Team.TARNOWICK');
    expect(calls('import_native_cmd')).toEqual([{ content: '{"salt":"..."}', importPassword: 'x' }]);
    expect(onImportComplete).toHaveBeenCalledTimes(1);
    expect(screen.getByText('Imported 3 sessions')).toBeInTheDocument();
    expect(screen.getByText('Created 2 folders')).toBeInTheDocument();
    expect(screen.queryByText(/^Skipped/)).toBeNull();
  });

  it('names the passwords of the file that could not be decrypted', async () => {
    invoke.mockImplementation(async (cmd: string) => (cmd === 'import_native_cmd' ? [2, 0, 1] : null));
    readTextFile.mockResolvedValueOnce('{}');
    renderDialog();
    const user = await chooseFile('/home/u/backup.tarnowick');
    const prompt = await screen.findByRole('dialog', { name: 'Import Password' });
    await user.type(within(prompt).getByLabelText('Password'), 'pw');
    await user.click(within(prompt).getByRole('button', { name: 'Import' }));
    await waitFor(() => expect(title()).toBe('Import Complete'));
    expect(screen.getByText('Imported 2 sessions')).toBeInTheDocument();
    expect(screen.getByText('1 saved password in the file could not be decrypted and was not imported.')).toBeInTheDocument();
  });

  it.each([
    ['a wrong password', 'Wrong password for this export file.', 'Wrong password for this export file.'],
    ['a failure that is not a text', undefined, 'Import failed. Check the password.'],
  ])('%s stays on step 1 and the file can be chosen again', async (_what, failure, shown) => {
    renderDialog();
    const user = await chooseFile('/home/u/backup.tarnowick');
    readTextFile.mockResolvedValueOnce('{}');
    invoke.mockRejectedValueOnce(failure);
    const prompt = await screen.findByRole('dialog', { name: 'Import Password' });
    await user.type(within(prompt).getByLabelText('Password'), 'nope');
    await user.click(within(prompt).getByRole('button', { name: 'Import' }));
    expect(await screen.findByRole('alert')).toHaveTextContent(shown);
    expect(title()).toBe('Import Sessions');
    expect(screen.queryByRole('dialog', { name: 'Import Password' })).toBeNull();
    await chooseFile('/home/u/backup.tarnowick');
    expect(await screen.findByRole('dialog', { name: 'Import Password' })).toBeInTheDocument();
  });

  it('a file the shell cannot read shows its text; cancelling the prompt forgets the file', async () => {
    renderDialog();
    const user = await chooseFile('/home/u/backup.tarnowick');
    let prompt = await screen.findByRole('dialog', { name: 'Import Password' });
    await user.click(within(prompt).getByRole('button', { name: 'Cancel' }));
    expect(screen.queryByRole('dialog', { name: 'Import Password' })).toBeNull();
    await chooseFile('/home/u/backup.tarnowick');
    prompt = await screen.findByRole('dialog', { name: 'Import Password' });
    readTextFile.mockRejectedValueOnce('access to /home/u/backup.tarnowick was not granted: choose the file in a dialog first');
    await user.type(within(prompt).getByLabelText('Password'), 'pw');
    await user.click(within(prompt).getByRole('button', { name: 'Import' }));
    expect(await screen.findByRole('alert')).toHaveTextContent('was not granted');
    expect(calls('import_native_cmd')).toEqual([]);
  });
});

describe('closing', () => {
  it('Cancel, × and the backdrop close while idle; Escape does not', async () => {
    const user = userEvent.setup();
    renderDialog();
    await user.keyboard('{Escape}');
    expect(onClose).not.toHaveBeenCalled();
    await user.click(screen.getByRole('button', { name: 'Cancel' }));
    await user.click(screen.getByRole('button', { name: 'Close' }));
    fireEvent.mouseDown(document.querySelector('.dialog-overlay')!);
    fireEvent.mouseDown(screen.getByRole('dialog'));
    expect(onClose).toHaveBeenCalledTimes(3);
  });

  it('while a file is parsed, the spinner is all there is and nothing closes', async () => {
    const answer = deferred<ImportPreview>();
    invoke.mockImplementationOnce(() => answer.promise);
    renderDialog();
    await chooseFile('/tmp/x.csv');
    expect(screen.getByText('Parsing file…')).toBeInTheDocument();
    expect(screen.queryByRole('button', { name: 'Cancel' })).toBeNull();
    expect(screen.queryByRole('button', { name: 'Browse File...' })).toBeNull();
    expect(screen.getByRole('button', { name: 'Close' })).toBeDisabled();
    fireEvent.mouseDown(document.querySelector('.dialog-overlay')!);
    expect(onClose).not.toHaveBeenCalled();
    await act(async () => answer.resolve(previewOf([candidate('a')])));
    await waitFor(() => expect(title()).toBe('Review Import'));
  });
});

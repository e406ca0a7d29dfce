import './xtermEnv';
import { Terminal } from '@xterm/xterm';
import { afterEach, describe, expect, it } from 'vitest';
import {
  bufferText,
  cdCommand,
  cleanNoticeText,
  encodeUtf8Base64,
  outputFileName,
  parseOsc7,
  shellIntegrationLine,
  terminalContext,
} from '../../../ui/terminal/terminalText';
import { stubBrowserForXterm } from './fakeBridge';
import { decodeBase64Batch } from '../../../ui/terminal/outputBatch';

describe('cd line that follows the file browser', () => {
  it.each([
    ['/srv/www', "cd '/srv/www'\r"],
    ["/tmp/it's", "cd '/tmp/it'\\''s'\r"],
    ["/a'b'c", "cd '/a'\\''b'\\''c'\r"],
    ['/tmp/$(rm -rf ~)', "cd '/tmp/$(rm -rf ~)'\r"],
    ['/tmp/ünïcode dir', "cd '/tmp/ünïcode dir'\r"],
  ])('quotes %j', (path, line) => {
    expect(cdCommand(path)).toBe(line);
  });

  // a folder name is the server's text: a control character in it would act on the shell's line editor
  it.each([
    ['^U then a command and Enter', '/tmp/a\u0015rm -rf ~\r'],
    ['line feed', '/tmp/a\nb'],
    ['NUL', '/tmp/\u0000'],
    ['ESC', '/tmp/\u001b[2J'],
    ['DEL', '/tmp/a\u007f'],
    ['C1 CSI', '/tmp/a\u009b2J'],
    ['C1 end of range', '/tmp/\u009f'],
  ])('is never typed for a path holding %s', (_name, path) => {
    expect(cdCommand(path)).toBeNull();
  });
});

describe('working-directory reports (OSC 7)', () => {
  it.each([
    ['file://web01/home/ann', '/home/ann'],
    ['file:///var/log', '/var/log'],
    ['file://h/tmp/it%27s%20here', "/tmp/it's here"],
    ['file://h/caf%C3%A9', '/café'],
    ['file://h/', '/'],
  ])('%j reports %j', (data, path) => {
    expect(parseOsc7(data)).toBe(path);
  });

  it.each([
    ['no scheme', '/home/ann'],
    ['another scheme', 'http://h/home'],
    ['no path', 'file://host'],
    ['malformed escape', 'file://h/tmp/%zz'],
    ['escape that is not UTF-8', 'file://h/tmp/%C3'],
  ])('is ignored with %s', (_name, data) => {
    expect(parseOsc7(data)).toBeNull();
  });

  it('takes the first slash after the host as the start of the path', () => {
    // a host part cannot hold "/", so what follows the first one is the path
    expect(parseOsc7('file://a/b/c')).toBe('/b/c');
  });
});

describe('notice text', () => {
  it('blanks control characters, collapses white space and trims', () => {
    expect(cleanNoticeText('  folder\u0000refused:\r\n\t\u001b[31mred\u009b  end \u007f')).toBe(
      'folder refused: [31mred end',
    );
  });
});

describe('saved-output file name', () => {
  const at = new Date(2026, 2, 9, 14, 7);
  it.each([
    ['web 01', 'web_01-2026-03-09-1407.txt'],
    ['db: prod/1', 'db__prod_1-2026-03-09-1407.txt'],
    ['a\\b*c?d"e<f>g|h', 'a_b_c_d_e_f_g_h-2026-03-09-1407.txt'],
    ['tab\tand\u0001ctl', 'tab_and_ctl-2026-03-09-1407.txt'],
    ['..hidden. ', 'hidden-2026-03-09-1407.txt'],
    ['___', 'terminal-2026-03-09-1407.txt'],
    ['', 'terminal-2026-03-09-1407.txt'],
  ])('%j gives %j', (name, file) => {
    expect(outputFileName(name, at)).toBe(file);
  });

  it('pads month, day, hour and minute', () => {
    expect(outputFileName('x', new Date(2027, 0, 2, 3, 4))).toBe('x-2027-01-02-0304.txt');
  });
});

describe('base64 on the wire', () => {
  it('round-trips UTF-8, including text too long for one call argument list', () => {
    const text = 'héllo ✓ 🚀 '.repeat(20000);
    const encoded = encodeUtf8Base64(text);
    expect(new TextDecoder().decode(decodeBase64Batch([encoded]))).toBe(text);
    expect(encodeUtf8Base64('ü')).toBe('w7w=');
  });
});

describe('buffer text', () => {
  let term: Terminal | null = null;
  afterEach(() => {
    term?.dispose();
    term = null;
  });

  const terminalWith = async (cols: number, rows: number, output: string) => {
    stubBrowserForXterm();
    term = new Terminal({ cols, rows, scrollback: 1000 });
    await new Promise<void>((resolve) => term!.write(output, resolve));
    return term;
  };

  it('joins wrapped rows, keeps blanks inside a wrapped line, drops trailing blanks and blank lines', async () => {
    const t = await terminalWith(10, 6, 'abc   \r\n0123456789ab  cd\r\nlast\r\n   \r\n');
    const normal = t.buffer.normal;
    expect(bufferText(normal, 0, normal.length - 1)).toBe('abc\n0123456789ab  cd\nlast');
  });

  it('keeps the blanks at the end of a row that wraps onto the next', async () => {
    const t = await terminalWith(10, 4, 'abcdefgh  xy');
    expect(bufferText(t.buffer.normal, 0, 3)).toBe('abcdefgh  xy');
  });

  it('gives empty text for an empty buffer', async () => {
    const t = await terminalWith(10, 4, '');
    expect(bufferText(t.buffer.normal, 0, t.buffer.normal.length - 1)).toBe('');
  });

  it('takes the cursor row and the 50 rows above it as context', async () => {
    const lines = Array.from({ length: 80 }, (_, i) => `line${i}`);
    const t = await terminalWith(20, 10, `${lines.join('\r\n')}`);
    const context = terminalContext(t.buffer.active).split('\n');
    expect(context[0]).toBe('line29');
    expect(context[context.length - 1]).toBe('line79');
    expect(context).toHaveLength(51);
  });

  it('widens the context to whole wrapped lines', async () => {
    // 60 short lines, then one long line spanning rows across the 50-row boundary
    const head = Array.from({ length: 10 }, (_, i) => `h${i}`).join('\r\n');
    const long = 'x'.repeat(10 * 12);
    const tail = Array.from({ length: 45 }, (_, i) => `t${i}`).join('\r\n');
    const t = await terminalWith(10, 5, `${head}\r\n${long}\r\n${tail}`);
    const context = terminalContext(t.buffer.active).split('\n');
    expect(context[0]).toBe(long);
    expect(context[context.length - 1]).toBe('t44');
  });

  it('reads the alternate screen while a full-screen program shows it', async () => {
    const t = await terminalWith(20, 5, 'shell line\r\n\u001b[?1049h\u001b[HEDITOR');
    expect(terminalContext(t.buffer.active)).toBe('EDITOR');
    expect(bufferText(t.buffer.normal, 0, t.buffer.normal.length - 1)).toBe('shell line');
  });
});

describe('shell-integration line', () => {
  it('starts with the text the session log keys on and reports through OSC 7', () => {
    const line = shellIntegrationLine(80, 24);
    expect(line.startsWith("__tw='printf \"\\033]7;file://%s%s\\007\" \"$HOSTNAME\" \"$PWD\"'; ")).toBe(true);
    expect(line).toContain('PROMPT_COMMAND="$__tw"');
    expect(line).toContain('unset __tw');
    expect(line).not.toMatch(/[\r\n]/);
  });

  it.each([
    { cols: 80, rows: 24 },
    { cols: 20, rows: 100 },
    { cols: 5, rows: 100 },
    { cols: 300, rows: 50 },
  ])('moves up as many rows as its echo takes at $cols × $rows', ({ cols, rows }) => {
    const line = shellIntegrationLine(cols, rows);
    const up = Number(/printf '\\033\[(\d+)F\\033\[J'/.exec(line)![1]);
    expect(up).toBe(Math.max(1, Math.min(Math.ceil(line.length / Math.max(20, cols)) + 1, rows - 1)));
  });

  it('never moves above the screen', () => {
    expect(shellIntegrationLine(20, 3)).toContain("printf '\\033[2F\\033[J'");
    expect(shellIntegrationLine(20, 0)).toContain("printf '\\033[1F\\033[J'");
  });
});

// Pure text rules of the terminal view: wire encodings, the cd line, working-directory
// reports, notices, file names, buffer text and the shell-integration line.

const BASE64_CHUNK = 0x8000;

/** Standard padded base64 of the UTF-8 bytes; chunked, so a large paste cannot overflow the call stack. */
export function encodeUtf8Base64(text: string): string {
  const bytes = new TextEncoder().encode(text);
  let binary = '';
  for (let i = 0; i < bytes.length; i += BASE64_CHUNK) {
    binary += String.fromCharCode.apply(null, Array.from(bytes.subarray(i, i + BASE64_CHUNK)));
  }
  return btoa(binary);
}

// C0, DEL and C1: the characters a terminal acts on instead of printing.
const CONTROL_CHARS = /[\u0000-\u001f\u007f-\u009f]/;

/**
 * The line typed to follow the file browser, or null when the path must not be typed: single
 * quotes do not stop the shell's line editor or the tty from acting on a control character,
 * so a folder named with ^U or a carriage return could erase the line and run a command.
 */
export function cdCommand(path: string): string | null {
  if (CONTROL_CHARS.test(path)) return null;
  return `cd '${path.replace(/'/g, "'\\''")}'\r`;
}

/** The path of an OSC 7 working-directory report ("file://host/path"), or null to ignore it. */
export function parseOsc7(data: string): string | null {
  const match = /^file:\/\/([^/]*)(\/[\s\S]*)$/.exec(data);
  if (!match) return null;
  try {
    return decodeURIComponent(match[2]);
  } catch {
    return null;
  }
}

/** Error texts go into notices on one line: control characters blanked, white space collapsed. */
export function cleanNoticeText(text: string): string {
  return text.replace(/[\u0000-\u001f\u007f-\u009f]/g, ' ').replace(/\s+/g, ' ').trim();
}

/** The text of whatever a rejected call gave: an error's message, else its text form. */
export function errorText(error: unknown): string {
  return error instanceof Error ? error.message : String(error);
}

const two = (n: number) => String(n).padStart(2, '0');

/** The proposed file name for saved output: the cleaned name, the local date and time, ".txt". */
export function outputFileName(name: string, now: Date): string {
  const cleaned =
    name
      .replace(/[\\/:*?"<>|\u0000-\u001f\u007f]/g, '_')
      .replace(/\s+/g, '_')
      .replace(/^[.\s_]+/, '')
      .replace(/[.\s_]+$/, '') || 'terminal';
  const date = `${now.getFullYear()}-${two(now.getMonth() + 1)}-${two(now.getDate())}`;
  return `${cleaned}-${date}-${two(now.getHours())}${two(now.getMinutes())}.txt`;
}

/** The part of a terminal buffer that the text rules need. */
export interface BufferLike {
  readonly length: number;
  readonly baseY: number;
  readonly cursorY: number;
  getLine(y: number): { readonly isWrapped: boolean; translateToString(trimRight?: boolean): string } | undefined;
}

/** Rows first..last joined into lines: wrapped rows make one line, trailing blank lines dropped. */
export function bufferText(buffer: BufferLike, first: number, last: number): string {
  const lines: string[] = [];
  for (let y = first; y <= last; y++) {
    const line = buffer.getLine(y);
    if (!line) continue;
    const continued = buffer.getLine(y + 1)?.isWrapped === true;
    // the widget trims only cells never written; blanks that were written go too
    const text = continued ? line.translateToString(false) : line.translateToString(true).replace(/ +$/, '');
    if (line.isWrapped && lines.length > 0) lines[lines.length - 1] += text;
    else lines.push(text);
  }
  while (lines.length > 0 && lines[lines.length - 1].trim() === '') lines.pop();
  return lines.join('\n');
}

const CONTEXT_ROWS = 50;
const CONTEXT_WIDEN_LIMIT = 200;

/** The text around the cursor: its row and 50 above, widened to whole wrapped lines. */
export function terminalContext(buffer: BufferLike): string {
  const cursor = buffer.baseY + buffer.cursorY;
  let first = Math.max(0, cursor - CONTEXT_ROWS);
  while (first > 0 && buffer.getLine(first)?.isWrapped && cursor - first < CONTEXT_WIDEN_LIMIT) first--;
  let last = cursor;
  while (buffer.getLine(last + 1)?.isWrapped && last - cursor < CONTEXT_WIDEN_LIMIT) last++;
  return bufferText(buffer, first, last);
}

/** Marks the echo of the integration line in session logs; the log writer keys on it. */
export const SHELL_INTEGRATION_MARK = "__tw='printf";

function integrationStatements(up: number): string {
  return [
    `__tw='printf "\\033]7;file://%s%s\\007" "$HOSTNAME" "$PWD"'`,
    `if [ -n "$BASH_VERSION" ]; then PROMPT_COMMAND="$__tw"; elif [ -n "$ZSH_VERSION" ]; then eval "precmd() { $__tw; }"; fi`,
    'unset __tw',
    `printf '\\033[${up}F\\033[J'`,
    `[ -n "$BASH_VERSION" ] && case "$(history 1)" in *__tw*) history -d "$(history 1 | awk '{print $1}')" 2>/dev/null ;; esac`,
  ].join('; ');
}

/**
 * The line that makes bash and zsh report their directory before each prompt, and that wipes
 * its own echo: it moves up as many rows as the echo can take on a screen of this size.
 */
export function shellIntegrationLine(cols: number, rows: number): string {
  const width = Math.max(20, cols);
  const height = Math.max(2, rows);
  // the count is part of the line, so settle it against the length it gives
  let up = 1;
  for (let i = 0; i < 4; i++) {
    const length = integrationStatements(up).length;
    const next = Math.max(1, Math.min(Math.ceil(length / width) + 1, height - 1));
    if (next === up) break;
    up = next;
  }
  return integrationStatements(up);
}

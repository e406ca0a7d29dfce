// When a code block of an answer may go into the terminal at once, and what the
// confirmation says otherwise. A single line is pasted, not run: nothing adds the Enter.

// One per pattern of commands that erase disks, trees or the machine's state. All but the
// fork bomb are case-insensitive.
export const DESTRUCTIVE_PATTERNS: readonly RegExp[] = [
  /\brm\s+(-\w*\s+)*-\w*r\w*f|\brm\s+(-\w*\s+)*-\w*f\w*r/i,
  /\bdd\b/i,
  /\bmkfs\b/i,
  /\bmkswap\b/i,
  /\bfdisk\b/i,
  /\bshred\b/i,
  /\bchmod\s+-R\b/i,
  /\bchown\s+-R\b/i,
  /:\s*>\s*\/|>\s*\/dev\/[sh]d/i,
  /:\(\)\s*\{.*:.*\|.*:.*\}/,
  /\bmv\s+.*\s+\/dev\/null\b/i,
  /\bwipefs\b/i,
];

export function isDestructive(text: string): boolean {
  return DESTRUCTIVE_PATTERNS.some((pattern) => pattern.test(text));
}

// C0 but tab and line feed, DEL and C1: a terminal acts on them instead of showing them,
// and ESC would let a block end the bracketed paste early.
const CONTROL_CHARS = /[\u0000-\u0008\u000b-\u001f\u007f-\u009f]/g;

/** The text that Copy and Paste use: line ends as line feeds, no control characters, no trailing line feeds. */
export function pasteText(code: string): string {
  return code.replace(/\r\n?/g, '\n').replace(CONTROL_CHARS, '').replace(/\n+$/, '');
}

export type PasteAction = 'none' | 'paste' | 'confirm';

export function pasteAction(text: string): PasteAction {
  if (text === '') return 'none';
  return text.includes('\n') || isDestructive(text) ? 'confirm' : 'paste';
}

export interface PasteNotice {
  text: string;
  /** Bold in the error colour; otherwise muted. */
  warning: boolean;
}

/**
 * What the confirmation says about running: `bracketed` is the terminal's answer to the
 * probe, null when no connected terminal answered.
 */
export function pasteNotice(text: string, bracketed: boolean | null): PasteNotice {
  if (text.includes('\n') && bracketed === null) {
    return { text: 'Bracketed paste could not be confirmed: every line may run immediately.', warning: true };
  }
  if (text.includes('\n') && bracketed === false) {
    return { text: 'Bracketed paste is off in this shell: every line will run immediately.', warning: true };
  }
  return { text: 'This will be pasted into the terminal, not run. Press Enter to run it.', warning: false };
}

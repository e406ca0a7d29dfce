import { describe, expect, it } from 'vitest';
import { isDestructive, pasteAction, pasteNotice, pasteText } from '../../../ui/ai/pasteRules';

describe('paste text', () => {
  it.each([
    ['CR LF pairs and lone CRs become line feeds', 'a\r\nb\rc', 'a\nb\nc'],
    ['control characters go, tab and inner line feeds stay', 'ls\t-la\x1b[31m\x07\n\x00pwd\x7f\x85\x9f', 'ls\t-la[31m\npwd'],
    ['trailing line feeds go', 'echo hi\n\n\r\n', 'echo hi'],
    ['a control character after the last line feed does not keep it', 'ls\n\x01', 'ls'],
    ['leading line feeds stay', '\nls', '\nls'],
    ['only line feeds', '\n\n', ''],
  ])('%s', (_name, code, expected) => {
    expect(pasteText(code)).toBe(expected);
  });
});

describe('destructive patterns', () => {
  it.each([
    'rm -rf /tmp/x',
    'rm -fr build',
    'rm -v -Rf x',
    'sudo RM -rF /',
    'dd if=/dev/zero of=/dev/sda',
    'mkfs.ext4 /dev/sdb1',
    'mkfs -t xfs /dev/sdc',
    'mkswap /dev/sdb2',
    'fdisk /dev/sda',
    'shred -u secrets.txt',
    'chmod -R 777 /var/www',
    'chown -R nobody /srv',
    ': > /etc/passwd',
    'echo x > /dev/sda',
    'cat img > /dev/hdb',
    ':(){ :|:& };:',
    'mv important.db /dev/null',
    'wipefs -a /dev/sdb',
  ])('%j is destructive', (text) => {
    expect(isDestructive(text)).toBe(true);
  });

  it.each([
    'ls -la',
    'rm file.txt',
    'rm -r -f x',
    'rm --recursive --force x',
    'chmod 777 -R /',
    'echo > /dev/nvme0n1',
    'add user',
    'ddrescue in out',
    'f(){ echo; }',
    'mv a b',
  ])('%j is not flagged', (text) => {
    expect(isDestructive(text)).toBe(false);
  });

  it.each(['DD if=a of=b', 'WIPEFS /dev/x', 'Chmod -r 700 /'])('%j: the word patterns ignore case', (text) => {
    expect(isDestructive(text)).toBe(true);
  });
});

describe('paste decision and confirmation notice', () => {
  const PASTED = 'This will be pasted into the terminal, not run. Press Enter to run it.';
  const OFF = 'Bracketed paste is off in this shell: every line will run immediately.';
  const UNKNOWN = 'Bracketed paste could not be confirmed: every line may run immediately.';

  it.each([
    ['a safe line', 'ls -la', 'paste'],
    ['nothing', '', 'none'],
    ['a destructive line', 'dd if=/dev/zero of=x', 'confirm'],
    ['several lines', 'cd /tmp\nls', 'confirm'],
  ] as const)('%s: %s', (_name, text, action) => {
    expect(pasteAction(text)).toBe(action);
  });

  it.each([
    ['one destructive line, bracketed on', 'dd if=a of=b', true, PASTED, false],
    ['one destructive line, no answer', 'dd if=a of=b', null, PASTED, false],
    ['several lines, bracketed on', 'a\nb', true, PASTED, false],
    ['several lines, bracketed off', 'a\nb', false, OFF, true],
    ['several lines, no terminal answered', 'a\nb', null, UNKNOWN, true],
  ])('%s', (_name, text, bracketed, notice, warning) => {
    expect(pasteNotice(text, bracketed)).toEqual({ text: notice, warning });
  });
});

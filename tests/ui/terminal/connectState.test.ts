import { afterEach, describe, expect, it } from 'vitest';
import {
  canReconnect,
  connectSize,
  isPasswordError,
  isReconnectKey,
  sizeToSend,
} from '../../../ui/terminal/connectState';

describe('connect failures', () => {
  it.each([
    ['No password stored for this session', true],
    ['Password authentication rejected', true],
    ['Public key authentication rejected', true],
    ['Auth failed: connection reset', false],
    ['Connection timed out.', false],
    ['Session s1 not found', false],
  ])('%j asks for a password: %s', (text, prompt) => {
    expect(isPasswordError(text)).toBe(prompt);
  });
});

describe('reconnect state', () => {
  it.each([
    [false, 'error', false],
    [false, 'disconnected', false],
    [true, 'error', true],
    [true, 'disconnected', true],
    [true, 'connecting', false],
    [true, 'connected', false],
    [true, undefined, false],
  ] as const)('connected once %s, status %s: reconnectable %s', (once, status, expected) => {
    expect(canReconnect(once, status)).toBe(expected);
  });
});

describe('the key R', () => {
  afterEach(() => {
    document.body.innerHTML = '';
  });

  const key = (init: KeyboardEventInit) => new KeyboardEvent('keydown', init);
  const element = (html: string) => {
    document.body.innerHTML = html;
    return document.body.querySelector('[data-focus]');
  };

  it.each([
    ['r on the page', { key: 'r' }, null, true],
    ['R with caps lock', { key: 'R' }, null, true],
    ['Shift+R', { key: 'R', shiftKey: true }, null, false],
    ['Ctrl+R', { key: 'r', ctrlKey: true }, null, false],
    ['Alt+R', { key: 'r', altKey: true }, null, false],
    ['Meta+R', { key: 'r', metaKey: true }, null, false],
    ['another key', { key: 'x' }, null, false],
    ['r in a text field', { key: 'r' }, '<input data-focus />', false],
    ['r in a text area', { key: 'r' }, '<textarea data-focus></textarea>', false],
    ['r in the widget input', { key: 'r' }, '<textarea class="xterm-helper-textarea" data-focus></textarea>', true],
    ['r in editable content', { key: 'r' }, '<div contenteditable="true"><span data-focus>x</span></div>', false],
    ['r on a button', { key: 'r' }, '<button data-focus>b</button>', true],
  ])('%s reconnects: %s', (_name, init, html, expected) => {
    const focused = html === null ? document.body : element(html);
    expect(isReconnectKey(key(init), focused)).toBe(expected);
  });
});

describe('terminal sizes', () => {
  it('connects with 80 × 24 while the widget has never been fitted', () => {
    expect(connectSize(0, 0)).toEqual({ cols: 80, rows: 24 });
    expect(connectSize(1, 0)).toEqual({ cols: 80, rows: 24 });
    expect(connectSize(132, 43)).toEqual({ cols: 132, rows: 43 });
  });

  it.each([
    [100, 30, { cols: 80, rows: 24 }, { cols: 100, rows: 30 }],
    [80, 24, { cols: 80, rows: 24 }, null],
    [1, 30, { cols: 80, rows: 24 }, null],
    [100, 0, { cols: 80, rows: 24 }, null],
    [2, 1, { cols: 0, rows: 0 }, { cols: 2, rows: 1 }],
  ])('%i × %i after %j sends %j', (cols, rows, last, expected) => {
    expect(sizeToSend(cols, rows, last)).toEqual(expected);
  });
});

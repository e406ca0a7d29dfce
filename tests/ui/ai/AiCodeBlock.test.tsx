import { act, fireEvent, render, screen, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { AiCodeBlock } from '../../../ui/ai/AiCodeBlock';

const TAB = 't1';

interface PasteDetail {
  tabId: string;
  text: string;
  probe: boolean;
  bracketed: boolean | null;
  handled: boolean;
}

// A terminal as the terminal view answers: connected or not, bracketed paste on or off.
let terminal: { connected: boolean; bracketed: boolean; tabId: string };
let seen: { probe: boolean; text: string }[];
let pasted: string[];

function answer(event: Event) {
  const detail = (event as CustomEvent<PasteDetail>).detail;
  if (detail.tabId !== terminal.tabId) return;
  seen.push({ probe: detail.probe, text: detail.text });
  if (!terminal.connected) return;
  detail.bracketed = terminal.bracketed;
  if (!detail.probe) {
    pasted.push(detail.text);
    detail.handled = true;
  }
}

beforeEach(() => {
  terminal = { connected: true, bracketed: true, tabId: TAB };
  seen = [];
  pasted = [];
  window.addEventListener('tarnowick:paste-to-terminal', answer);
});

afterEach(() => {
  window.removeEventListener('tarnowick:paste-to-terminal', answer);
  vi.useRealTimers();
});

const paste = () => fireEvent.click(screen.getByRole('button', { name: /^(Paste|Pasted!)$/ }));
const confirmation = () => screen.queryByRole('alertdialog', { name: 'Confirm paste to terminal' });

describe('AiCodeBlock paste', () => {
  it('pastes one safe line at once and says so for 1.5 s', () => {
    vi.useFakeTimers();
    render(<AiCodeBlock code={'ls -la\n'} language="bash" tabId={TAB} />);
    paste();
    expect(confirmation()).toBeNull();
    expect(seen).toEqual([{ probe: false, text: 'ls -la' }]);
    expect(pasted).toEqual(['ls -la']);
    expect(screen.getByRole('button', { name: 'Pasted!' })).toBeInTheDocument();
    act(() => vi.advanceTimersByTime(1500));
    expect(screen.getByRole('button', { name: 'Paste' })).toBeInTheDocument();
  });

  it.each([
    [
      'a destructive line',
      'dd if=/dev/zero of=/dev/sdb',
      true,
      'This command looks destructive.',
      'This will be pasted into the terminal, not run. Press Enter to run it.',
    ],
    [
      'several lines, bracketed paste on',
      'cd /srv\r\ngit pull\n',
      true,
      'This block has multiple lines.',
      'This will be pasted into the terminal, not run. Press Enter to run it.',
    ],
    [
      'several lines, bracketed paste off',
      'cd /srv\ngit pull',
      false,
      'This block has multiple lines.',
      'Bracketed paste is off in this shell: every line will run immediately.',
    ],
    [
      'several lines, one destructive',
      'cd /\nrm -rf build',
      false,
      'This command looks destructive.',
      'Bracketed paste is off in this shell: every line will run immediately.',
    ],
  ])('%s asks first, and pastes only after Send to terminal', (_name, code, bracketed, reason, notice) => {
    terminal.bracketed = bracketed;
    render(<AiCodeBlock code={code} tabId={TAB} />);
    paste();
    const dialog = confirmation()!;
    expect(seen).toEqual([{ probe: true, text: expect.any(String) }]);
    expect(pasted).toEqual([]);
    expect(dialog.querySelector('.ai-paste-reason')).toHaveTextContent(reason);
    expect(dialog.querySelector('.ai-paste-notice')).toHaveTextContent(notice);
    const text = code.replace(/\r\n/g, '\n').replace(/\n+$/, '');
    expect(dialog.querySelector('.ai-paste-preview')!.textContent).toBe(text);
    expect(within(dialog).getByRole('button', { name: 'Cancel' })).toHaveFocus();
    fireEvent.click(within(dialog).getByRole('button', { name: 'Send to terminal' }));
    expect(pasted).toEqual([text]);
    expect(confirmation()).toBeNull();
    expect(screen.getByRole('button', { name: 'Pasted!' })).toBeInTheDocument();
  });

  it('with no connected terminal warns that every line may run, and a paste changes nothing', () => {
    terminal.connected = false;
    render(<AiCodeBlock code={'a\nb'} tabId={TAB} />);
    paste();
    expect(confirmation()!.querySelector('.ai-paste-notice')).toHaveTextContent(
      'Bracketed paste could not be confirmed: every line may run immediately.',
    );
    fireEvent.click(screen.getByRole('button', { name: 'Send to terminal' }));
    expect(pasted).toEqual([]);
    expect(screen.getByRole('button', { name: 'Paste' })).toBeInTheDocument();
  });

  it('the confirmation closes only through its buttons', () => {
    render(<AiCodeBlock code={'a\nb'} tabId={TAB} />);
    paste();
    fireEvent.keyDown(confirmation()!, { key: 'Escape' });
    fireEvent.mouseDown(document.querySelector('.dialog-overlay')!);
    fireEvent.click(document.querySelector('.dialog-overlay')!);
    expect(confirmation()).not.toBeNull();
    fireEvent.click(screen.getByRole('button', { name: 'Cancel' }));
    expect(confirmation()).toBeNull();
    expect(pasted).toEqual([]);
  });

  it('a block that is only line feeds pastes nothing', () => {
    render(<AiCodeBlock code={'\n\n'} tabId={TAB} />);
    paste();
    expect(seen).toEqual([]);
    expect(confirmation()).toBeNull();
  });

  it("goes only to its own tab's terminal", () => {
    terminal.tabId = 'another-tab';
    render(<AiCodeBlock code="uptime" tabId={TAB} />);
    paste();
    expect(seen).toEqual([]);
    expect(screen.getByRole('button', { name: 'Paste' })).toBeInTheDocument();
  });
});

describe('AiCodeBlock copy', () => {
  it('shows the code as it came and copies the paste text', async () => {
    const writeText = vi.fn(() => Promise.resolve());
    Object.defineProperty(navigator, 'clipboard', { value: { writeText }, configurable: true });
    const code = 'printf "a\\tb"\r\n\tnext\x1b[0m\n\n';
    const { container } = render(<AiCodeBlock code={code} language="sh" tabId={TAB} />);
    expect(container.querySelector('pre code')!.textContent).toBe(code);
    await act(async () => fireEvent.click(screen.getByRole('button', { name: 'Copy' })));
    expect(writeText).toHaveBeenCalledExactlyOnceWith('printf "a\\tb"\n\tnext[0m');
    expect(screen.getByRole('button', { name: 'Copied!' })).toBeInTheDocument();
  });
});

import { act, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { installBridge } from '../terminal/fakeBridge';

// Counts every Markdown render by its text, to see which bubbles a chunk renders again.
const markdownRenders: string[] = [];
vi.mock('react-markdown', async (importOriginal) => {
  const real = await importOriginal<typeof import('react-markdown')>();
  const Counted = (props: Parameters<typeof real.default>[0]) => {
    markdownRenders.push(String(props.children));
    return real.default(props);
  };
  return { ...real, default: Counted };
});

import { AiChatPanel } from '../../../ui/ai/AiChatPanel';
import { COMMAND_GENERATION_TEMPLATE, EXPLAIN_NOTICE } from '../../../ui/ai/prompts';
import { DEFAULT_SETTINGS, settingsStore } from '../../../ui/app/stores/settingsStore';

const TAB = 'tab-1';
let bridge: ReturnType<typeof installBridge>;

beforeEach(() => {
  markdownRenders.length = 0;
  bridge = installBridge();
  settingsStore.setState({ settings: { ...DEFAULT_SETTINGS, ai_enabled: true, ai_model: 'test-model' }, showSettings: false });
});

afterEach(() => {
  delete window.__TARNOWICK__;
});

const input = () => screen.getByRole('textbox', { name: 'AI chat message input' });
const log = () => screen.getByRole('log');
const bubbles = () =>
  [...log().querySelectorAll('.ai-bubble')].map((b) => [b.className.replace('ai-bubble ai-bubble--', ''), b.querySelector('.ai-markdown, .ai-bubble-text')?.textContent ?? b.textContent]);
const emit = (kind: 'chunk' | 'done' | 'error', payload: string) => act(async () => bridge.emit(`ai-${kind}-${TAB}`, payload));
const chats = () => bridge.calls('ai_chat');
const nextFrame = () => act(() => new Promise<void>((resolve) => requestAnimationFrame(() => resolve())));

async function mount() {
  render(<AiChatPanel tabId={TAB} />);
  await waitFor(() => expect(bridge.subscribed(`ai-done-${TAB}`)).toBe(true));
}

async function send(text: string) {
  await userEvent.type(input(), text.replace(/[{[]/g, (c) => c + c));
  await userEvent.keyboard('{Enter}');
}

describe('AiChatPanel', () => {
  it('without a saved provider shows the way to the settings instead of the chat', async () => {
    settingsStore.setState({ settings: { ...DEFAULT_SETTINGS } });
    render(<AiChatPanel tabId={TAB} />);
    expect(screen.getByText('Configure an AI provider in Settings to get started')).toBeInTheDocument();
    expect(screen.queryByRole('textbox')).toBeNull();
    await userEvent.click(screen.getByRole('button', { name: 'Open Settings' }));
    expect(settingsStore.getState().showSettings).toBe(true);
  });

  it('sends a "#" request as the command template, streams the answer and ends on ai-done-', async () => {
    await mount();
    expect(screen.getByText('test-model')).toHaveClass('ai-badge');
    expect(screen.getByRole('button', { name: 'Send message' })).toBeDisabled();
    await send('# list open ports');
    expect(chats()).toEqual([
      {
        tabId: TAB,
        prompt: COMMAND_GENERATION_TEMPLATE.replace('{command_description}', 'list open ports'),
        terminalContext: null,
      },
    ]);
    expect(input()).toHaveValue('');
    expect(input()).toHaveAttribute('placeholder', 'Compose your next message — send when AI finishes...');
    expect(screen.queryByRole('button', { name: 'Send message' })).toBeNull();
    expect(bubbles()).toEqual([
      ['user', 'Generate command: list open ports'],
      ['assistant ai-bubble--thinking', 'Thinking...'],
    ]);

    await emit('chunk', 'Use ');
    await emit('chunk', '`ss -tlnp`');
    await nextFrame();
    expect(log().querySelector('.ai-bubble--streaming')).toHaveTextContent('Use ss -tlnp');

    await emit('done', 'Use `ss -tlnp`.');
    expect(bubbles()).toEqual([
      ['user', 'Generate command: list open ports'],
      ['assistant', 'Use ss -tlnp.'],
    ]);
    expect(log().querySelector('.ai-inline-code')).toHaveTextContent('ss -tlnp');
    expect(screen.getByTitle('Approximate tokens used')).toHaveTextContent(`~${Math.ceil((33 + 14) / 4)} tokens`);
    expect(screen.getByRole('button', { name: 'Send message' })).toBeInTheDocument();
    expect(input()).toHaveAttribute('placeholder', '# generate command, explain: command, or ask anything...');
  });

  it('a chunk renders the streaming bubble only, never the history', async () => {
    await mount();
    await send('first');
    await emit('done', 'first answer');
    await send('second');
    markdownRenders.length = 0;
    for (let i = 0; i < 50; i++) await emit('chunk', `w${i} `);
    await nextFrame();
    expect(markdownRenders).not.toContain('first answer');
    // a burst between two frames costs one render
    expect(markdownRenders.length).toBeLessThanOrEqual(2);
    await userEvent.type(input(), 'typing');
    expect(markdownRenders).not.toContain('first answer');
  });

  it('with context on, attaches what the terminal answers, and nothing for a blank screen', async () => {
    let screenText = 'user@host:~$ make\nmake: *** No targets.  Stop.';
    const answer = (event: Event) => {
      (event as CustomEvent<{ tabId: string; result?: string }>).detail.result = screenText;
    };
    window.addEventListener('tarnowick:get-terminal-context', answer);
    try {
      await mount();
      const toggle = screen.getByRole('button', { name: 'Toggle terminal context inclusion' });
      expect(toggle).toHaveTextContent('Context: off');
      expect(toggle).toHaveAttribute('aria-pressed', 'false');
      await send('why');
      expect(chats().at(-1)).toMatchObject({ terminalContext: null });
      await emit('done', 'x');

      await userEvent.click(toggle);
      expect(toggle).toHaveTextContent('Context: on (last 50 lines)');
      expect(toggle).toHaveAttribute('aria-pressed', 'true');
      await send('why now');
      expect(chats().at(-1)).toEqual({ tabId: TAB, prompt: 'why now', terminalContext: screenText });
      await emit('done', 'y');

      screenText = '';
      await send('and now');
      expect(chats().at(-1)).toMatchObject({ terminalContext: null });
    } finally {
      window.removeEventListener('tarnowick:get-terminal-context', answer);
    }
  });

  it('shows a refused call as an error message and ends streaming', async () => {
    bridge.handlers.set('ai_chat', () => Promise.reject('AI not configured. Open Settings to set up an AI provider.'));
    await mount();
    await send('hello');
    await waitFor(() =>
      expect(bubbles()).toEqual([
        ['user', 'hello'],
        ['error', 'AI not configured. Open Settings to set up an AI provider.'],
      ]),
    );
    expect(screen.getByRole('button', { name: 'Send message' })).toBeInTheDocument();
  });

  it('an ai-error- becomes an error message', async () => {
    await mount();
    await send('q');
    await emit('error', 'Invalid API key. Please check your key and try again.');
    expect(bubbles().at(-1)).toEqual(['error', 'Invalid API key. Please check your key and try again.']);
  });

  it('keeps an over-long input in the field with the local error, sending nothing', async () => {
    await mount();
    fireEvent.change(input(), { target: { value: 'x'.repeat(50001) } });
    await userEvent.click(screen.getByRole('button', { name: 'Send message' }));
    expect(chats()).toEqual([]);
    expect(bubbles()).toEqual([['error', 'Message too long (max 50,000 characters).']]);
    expect((input() as HTMLTextAreaElement).value).toHaveLength(50001);
  });

  it('Shift+Enter adds a line and the field grows to four rows at most', async () => {
    await mount();
    await userEvent.type(input(), 'a{Shift>}{Enter}{/Shift}b');
    expect(input()).toHaveValue('a\nb');
    expect(input()).toHaveAttribute('rows', '2');
    await userEvent.type(input(), '{Shift>}{Enter}{Enter}{Enter}{Enter}{/Shift}');
    expect(input()).toHaveAttribute('rows', '4');
    expect(chats()).toEqual([]);
  });

  it('Stop asks the back end; its empty ai-done- keeps the text so far with the stopped suffix', async () => {
    await mount();
    await send('q');
    await emit('chunk', 'half an answer');
    await userEvent.click(screen.getByRole('button', { name: 'Stop generating' }));
    expect(bridge.calls('ai_abort_stream')).toEqual([{ tabId: TAB }]);
    await emit('chunk', ' late');
    await emit('done', '');
    const answer = log().querySelectorAll('.ai-bubble--assistant .ai-markdown > p');
    expect([...answer].map((p) => p.innerHTML)).toEqual(['half an answer', '<em>(generation stopped)</em>']);
  });

  it('a failed Stop ends the request in the panel', async () => {
    bridge.handlers.set('ai_abort_stream', () => Promise.reject('bridge gone'));
    vi.spyOn(console, 'error').mockImplementation(() => {});
    await mount();
    await send('q');
    await emit('chunk', 'so far');
    await userEvent.click(screen.getByRole('button', { name: 'Stop generating' }));
    await waitFor(() => expect(screen.getByRole('button', { name: 'Send message' })).toBeInTheDocument());
    expect(log().querySelector('.ai-bubble--assistant .ai-markdown')).toHaveTextContent('so far (generation stopped)');
  });

  it('Clear empties the chat, tells the back end, listens afresh and drops late chunks', async () => {
    await mount();
    const clear = screen.getByRole('button', { name: 'Clear conversation' });
    expect(clear).toBeDisabled();
    await send('q');
    await emit('chunk', 'old');
    const listens = () => (window.__TARNOWICK__!.listen as ReturnType<typeof vi.fn>).mock.calls.length;
    const before = listens();
    await userEvent.click(clear);
    expect(bridge.calls('ai_clear')).toEqual([{ tabId: TAB }]);
    expect(bubbles()).toEqual([]);
    expect(screen.queryByTitle('Approximate tokens used')).toBeNull();
    await waitFor(() => expect(listens()).toBe(before + 3));
    await emit('chunk', 'late');
    await emit('done', 'the cleared answer');
    expect(bubbles()).toEqual([]);

    await send('fresh');
    await emit('chunk', 'new');
    await emit('done', '');
    expect(bubbles()).toEqual([
      ['user', 'fresh'],
      ['assistant', 'new'],
    ]);
  });

  it('Explain with AI for this tab shows the notice and sends the selection without context', async () => {
    await mount();
    await userEvent.click(screen.getByRole('button', { name: 'Toggle terminal context inclusion' }));
    act(() => {
      window.dispatchEvent(new CustomEvent('tarnowick:explain-with-ai', { detail: { tabId: 'other', selectedText: 'x' } }));
      window.dispatchEvent(
        new CustomEvent('tarnowick:explain-with-ai', { detail: { tabId: TAB, selectedText: 'Segmentation fault' } }),
      );
    });
    expect(chats()).toHaveLength(1);
    expect(chats()[0].terminalContext).toBeNull();
    expect(String(chats()[0].prompt)).toContain('```\nSegmentation fault\n```');
    expect(bubbles()[0]).toEqual(['system', EXPLAIN_NOTICE]);
    expect(input()).toHaveValue('');
    await emit('done', 'It crashed.');
    expect(within(log()).getByText('It crashed.')).toBeInTheDocument();
  });

  it('shows the time of each message as hours and minutes', async () => {
    vi.spyOn(Date, 'now').mockReturnValue(new Date(2026, 2, 9, 7, 5).getTime());
    await mount();
    await send('q');
    const time = log().querySelector('time.ai-bubble-timestamp')!;
    expect(time).toHaveTextContent('07:05');
    expect(time.getAttribute('dateTime')).toBe(new Date(2026, 2, 9, 7, 5).toISOString());
  });
});

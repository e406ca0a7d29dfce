import { describe, expect, it, vi } from 'vitest';
import { ChatMachine, estimateTokens } from '../../../ui/ai/chatMachine';
import { EXPLAIN_NOTICE, STOPPED_SUFFIX } from '../../../ui/ai/prompts';

const machine = () => new ChatMachine(() => 1000);
const shown = (m: ChatMachine) => m.getView().messages.map(({ role, content }) => [role, content]);

describe('chat state machine: one answer', () => {
  it('streams chunks, then keeps the whole answer that ai-done- carries', () => {
    const m = machine();
    const started = m.send('  what is my ip  ');
    expect(started).toEqual({ request: 1, prompt: 'what is my ip' });
    expect(m.getView().streaming).toBe(true);
    m.chunk('Run ');
    m.chunk('`ip a`');
    expect(m.getStreamingText()).toBe('Run `ip a`');
    m.done('Run `ip a`.');
    expect(shown(m)).toEqual([
      ['user', 'what is my ip'],
      ['assistant', 'Run `ip a`.'],
    ]);
    expect(m.getView()).toMatchObject({ streaming: false, tokenEstimate: Math.ceil((13 + 11) / 4) });
    expect(m.getStreamingText()).toBe('');
  });

  it('an empty ai-done- keeps what has streamed; with nothing streamed it appends nothing', () => {
    const m = machine();
    m.send('a');
    m.chunk('partial');
    m.done('');
    m.send('b');
    m.done('');
    expect(shown(m)).toEqual([
      ['user', 'a'],
      ['assistant', 'partial'],
      ['user', 'b'],
    ]);
    expect(m.getView().streaming).toBe(false);
  });

  it('numbers messages from 1 and stamps them', () => {
    const m = new ChatMachine(() => 42);
    m.send('q');
    m.done('a');
    expect(m.getView().messages.map(({ id, timestamp }) => [id, timestamp])).toEqual([
      [1, 42],
      [2, 42],
    ]);
  });

  it('an ai-error- ends the request as an error message and drops the streamed text', () => {
    const m = machine();
    m.send('q');
    m.chunk('half');
    m.error('AI response timed out (no data for 60 seconds).');
    expect(shown(m)).toEqual([
      ['user', 'q'],
      ['error', 'AI response timed out (no data for 60 seconds).'],
    ]);
    expect(m.getView().streaming).toBe(false);
    expect(m.getStreamingText()).toBe('');
  });

  it('a refused call shows the back end text, unless its request has already ended', () => {
    const m = machine();
    const first = m.send('q')!;
    m.callFailed(first.request, 'AI not configured. Open Settings to set up an AI provider.');
    expect(shown(m).at(-1)).toEqual(['error', 'AI not configured. Open Settings to set up an AI provider.']);
    const second = m.send('r')!;
    m.done('answer');
    m.callFailed(second.request, 'late');
    expect(shown(m).at(-1)).toEqual(['assistant', 'answer']);
  });
});

describe('chat state machine: refusals before sending', () => {
  it.each([
    ['blank input', '  \n\t ', false],
    ['a request still streaming', 'second', true],
  ])('%s sends nothing', (_name, input, busy) => {
    const m = machine();
    if (busy) m.send('first');
    const before = shown(m);
    expect(m.send(input)).toBeNull();
    expect(shown(m)).toEqual(before);
  });

  it('50,000 characters go out; 50,001 give the local error and nothing is sent', () => {
    const m = machine();
    expect(m.send('x'.repeat(50000))).not.toBeNull();
    m.done('ok');
    expect(m.send('y'.repeat(50001))).toBeNull();
    expect(shown(m).at(-1)).toEqual(['error', 'Message too long (max 50,000 characters).']);
    expect(m.getView().streaming).toBe(false);
  });
});

describe('chat state machine: Stop', () => {
  it('before any chunk: the empty ai-done- ends streaming and appends nothing', () => {
    const m = machine();
    m.send('q');
    expect(m.stop()).toBe(1);
    m.chunk('late');
    m.done('');
    expect(shown(m)).toEqual([['user', 'q']]);
    expect(m.getView().streaming).toBe(false);
  });

  it('after some chunks: they are kept with the stopped suffix, later chunks dropped', () => {
    const m = machine();
    m.send('q');
    m.chunk('one ');
    m.chunk('two');
    m.stop();
    m.chunk(' three');
    m.done('');
    expect(shown(m).at(-1)).toEqual(['assistant', `one two${STOPPED_SUFFIX}`]);
  });

  it('a failed abort ends the request here, and its late events are ignored', () => {
    const m = machine();
    m.send('q');
    m.chunk('so far');
    const request = m.stop();
    m.stopFailed(request);
    expect(shown(m).at(-1)).toEqual(['assistant', `so far${STOPPED_SUFFIX}`]);
    expect(m.getView().streaming).toBe(false);
    m.done('so far and more');
    m.error('late');
    expect(shown(m)).toHaveLength(2);
  });

  it('an ai-error- after Stop ends the request as stopped, since no ai-done- may follow', () => {
    const m = machine();
    m.send('q');
    m.chunk('part');
    m.stop();
    m.error('An error occurred communicating with the AI provider. Please check your settings.');
    expect(shown(m).at(-1)).toEqual(['assistant', `part${STOPPED_SUFFIX}`]);
    expect(m.getView().streaming).toBe(false);
    m.done('');
    expect(shown(m)).toHaveLength(2);
  });
});

describe('chat state machine: Clear', () => {
  it('empties the chat, raises the listener generation and drops late chunks until the next send', () => {
    const m = machine();
    m.send('q');
    m.chunk('a');
    m.clear();
    expect(m.getView()).toEqual({ messages: [], streaming: false, tokenEstimate: 0, listenerGeneration: 1 });
    m.chunk('late');
    expect(m.getStreamingText()).toBe('');
    m.send('next');
    m.chunk('fresh');
    expect(m.getStreamingText()).toBe('fresh');
    m.done('fresh answer');
    expect(shown(m)).toEqual([
      ['user', 'next'],
      ['assistant', 'fresh answer'],
    ]);
  });

  it('a late ai-done- of the cleared answer does not bring it back', () => {
    const m = machine();
    m.send('q');
    m.chunk('a');
    m.clear();
    m.done('the cleared answer');
    m.error('late');
    expect(m.getView().messages).toEqual([]);
  });
});

describe('chat state machine: Explain with AI', () => {
  it('shows the notice, adds no user message and sends the error-analysis prompt', () => {
    const m = machine();
    const started = m.explain('bash: foo: command not found');
    expect(shown(m)).toEqual([['system', EXPLAIN_NOTICE]]);
    expect(started.request).toBe(1);
    expect(started.prompt).toContain('Terminal output:\n```\nbash: foo: command not found\n```');
    expect(m.getView().streaming).toBe(true);
  });

  it('refused while an answer streams: the refusal ends the display, and the running answer still lands', () => {
    const m = machine();
    m.send('long question');
    m.chunk('part of the first answer');
    const explain = m.explain('oops');
    m.callFailed(explain.request, 'A response is already being generated for this tab.');
    expect(m.getView().streaming).toBe(false);
    m.chunk(' more');
    m.done('the whole first answer');
    expect(shown(m)).toEqual([
      ['user', 'long question'],
      ['system', EXPLAIN_NOTICE],
      ['error', 'A response is already being generated for this tab.'],
      ['assistant', 'the whole first answer'],
    ]);
  });
});

describe('chat state machine: listeners', () => {
  it('a chunk reaches only the stream listeners; an ended answer reaches both', () => {
    const m = machine();
    const view = vi.fn();
    const stream = vi.fn();
    m.subscribe(view);
    m.subscribeStream(stream);
    m.send('q');
    view.mockClear();
    for (let i = 0; i < 100; i++) m.chunk('x');
    expect(view).not.toHaveBeenCalled();
    expect(stream).toHaveBeenCalledTimes(100);
    m.done('');
    expect(view).toHaveBeenCalledTimes(1);
  });

  it('the token estimate is the characters of every shown text over four, rounded up', () => {
    const at = (content: string) => ({ id: 1, role: 'user' as const, content, timestamp: 0 });
    expect(estimateTokens([at('12345'), at('67890')])).toBe(3);
    expect(estimateTokens([at('1234')])).toBe(1);
    expect(estimateTokens([])).toBe(0);
  });
});

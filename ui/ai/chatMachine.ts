// The chat of one panel as a state machine: idle or streaming, driven by the user's sends,
// explains, Stop and Clear and by the back end's ai-chunk-, ai-done- and ai-error- events.
// Events carry no request number, so the machine numbers its requests and keeps the set of
// those whose end it has seen; whatever arrives for an ended, aborted or cleared request
// leaves the chat alone.
//
// Two departures from the plain event rules, both about races with the back end:
// - Clear also ends the current request, so an ai-done- already on its way cannot bring
//   the cleared answer back;
// - an ai-error- after Stop ends the request as stopped: the reply task may have ended
//   before the abort reached it, and then no ai-done- follows.
//
// The streaming text is kept apart from the rest, with listeners of its own, so a chunk
// reaches only the bubble that shows it, never the history.
import { buildPrompt, explainPrompt, EXPLAIN_NOTICE, INPUT_TOO_LONG, MAX_INPUT_CHARS, STOPPED_SUFFIX } from './prompts';

export type ChatRole = 'user' | 'assistant' | 'error' | 'system';

export interface ChatMessage {
  id: number;
  role: ChatRole;
  content: string;
  timestamp: number;
}

export interface ChatView {
  messages: readonly ChatMessage[];
  streaming: boolean;
  tokenEstimate: number;
  /** Raised by Clear: the panel subscribes to the back-end events afresh. */
  listenerGeneration: number;
}

export interface StartedRequest {
  request: number;
  prompt: string;
}

type Listener = () => void;

/** The rough token count the header shows: characters of every shown text over four. */
export function estimateTokens(messages: readonly ChatMessage[]): number {
  const chars = messages.reduce((sum, message) => sum + message.content.length, 0);
  return Math.ceil(chars / 4);
}

export class ChatMachine {
  private view: ChatView = { messages: [], streaming: false, tokenEstimate: 0, listenerGeneration: 0 };
  private streamingText = '';
  private aborted = false;
  private requestCounter = 0;
  private current = 0;
  private readonly finished = new Set<number>();
  private nextId = 0;
  private readonly viewListeners = new Set<Listener>();
  private readonly streamListeners = new Set<Listener>();

  constructor(private readonly now: () => number = Date.now) {}

  getView = (): ChatView => this.view;

  getStreamingText = (): string => this.streamingText;

  subscribe = (listener: Listener): (() => void) => {
    this.viewListeners.add(listener);
    return () => this.viewListeners.delete(listener);
  };

  subscribeStream = (listener: Listener): (() => void) => {
    this.streamListeners.add(listener);
    return () => this.streamListeners.delete(listener);
  };

  /**
   * Starts a request for the typed input, or returns null: nothing to send, a request still
   * streaming, or an input over the limit (shown as an error; the caller keeps the input).
   */
  send(input: string): StartedRequest | null {
    const text = input.trim();
    if (text === '' || this.view.streaming) return null;
    if (text.length > MAX_INPUT_CHARS) {
      this.addError(INPUT_TOO_LONG);
      return null;
    }
    const { shown, prompt } = buildPrompt(text);
    this.append('user', shown);
    return { request: this.start(), prompt };
  }

  /** Starts the analysis of text selected in the terminal; the back end refuses it while another answer runs. */
  explain(selectedText: string): StartedRequest {
    this.append('system', EXPLAIN_NOTICE);
    return { request: this.start(), prompt: explainPrompt(selectedText) };
  }

  chunk(payload: string): void {
    if (this.aborted || this.finished.has(this.current)) return;
    this.setStreamingText(this.streamingText + payload);
  }

  done(payload: string): void {
    if (this.finished.has(this.current)) return;
    this.finished.add(this.current);
    this.endWithAnswer(payload !== '' ? payload : this.streamingText);
  }

  error(payload: string): void {
    if (this.finished.has(this.current)) return;
    if (this.aborted) {
      this.finished.add(this.current);
      this.endWithAnswer(this.streamingText);
      return;
    }
    this.addError(payload);
  }

  /** The `ai_chat` call of a request failed. */
  callFailed(request: number, message: string): void {
    if (this.finished.has(request)) return;
    this.addError(message);
  }

  /** Stop pressed: returns the request it is meant for. */
  stop(): number {
    this.aborted = true;
    return this.current;
  }

  /** The back end could not stop the request: it ends here with what has arrived. */
  stopFailed(request: number): void {
    if (request !== this.current || this.finished.has(request)) return;
    this.finished.add(request);
    this.endWithAnswer(this.streamingText);
  }

  clear(): void {
    this.finished.add(this.current);
    this.aborted = true;
    this.setStreamingText('');
    this.setView({
      messages: [],
      streaming: false,
      tokenEstimate: 0,
      listenerGeneration: this.view.listenerGeneration + 1,
    });
  }

  private start(): number {
    this.requestCounter += 1;
    this.current = this.requestCounter;
    this.aborted = false;
    this.setView({ ...this.view, streaming: true });
    return this.current;
  }

  private endWithAnswer(answer: string): void {
    let { messages, tokenEstimate } = this.view;
    if (answer !== '') {
      messages = [...messages, this.message('assistant', this.aborted ? answer + STOPPED_SUFFIX : answer)];
      tokenEstimate = estimateTokens(messages);
    }
    this.aborted = false;
    this.setStreamingText('');
    this.setView({ ...this.view, messages, tokenEstimate, streaming: false });
  }

  private addError(text: string): void {
    this.setStreamingText('');
    this.setView({ ...this.view, messages: [...this.view.messages, this.message('error', text)], streaming: false });
  }

  private append(role: ChatRole, content: string): void {
    this.setView({ ...this.view, messages: [...this.view.messages, this.message(role, content)] });
  }

  private message(role: ChatRole, content: string): ChatMessage {
    this.nextId += 1;
    return { id: this.nextId, role, content, timestamp: this.now() };
  }

  private setView(view: ChatView): void {
    this.view = view;
    this.viewListeners.forEach((listener) => listener());
  }

  private setStreamingText(text: string): void {
    if (text === this.streamingText) return;
    this.streamingText = text;
    this.streamListeners.forEach((listener) => listener());
  }
}

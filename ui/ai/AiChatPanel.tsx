import './ai.css';
import { memo, useCallback, useEffect, useLayoutEffect, useRef, useState, useSyncExternalStore } from 'react';
import type { KeyboardEvent } from 'react';
import { aiAbortStream, aiChat, aiClear } from '../app/backendApi';
import { listen } from '../app/shell';
import type { UnlistenFn } from '../app/shell';
import { settingsStore } from '../app/stores/settingsStore';
import { TrashIcon } from '../app/widgets/icons';
import { dispatchAppEvent, onTabEvent } from '../app/windowEvents';
import { AiMessageBubble } from './AiMessageBubble';
import { ChatMachine } from './chatMachine';
import type { ChatMessage, StartedRequest } from './chatMachine';

const CONTEXT_TITLE =
  "When ON, the last 50 terminal lines are attached to your message so the AI can reason about what's on your screen.";
const PLACEHOLDER = '# generate command, explain: command, or ask anything...';
const STREAMING_PLACEHOLDER = 'Compose your next message — send when AI finishes...';
const MAX_INPUT_ROWS = 4;
// Closer to the bottom than this still counts as following the answer.
const SCROLLED_UP_PX = 40;

function payloadText(payload: unknown): string {
  return typeof payload === 'string' ? payload : String(payload ?? '');
}

/** The terminal's text around its cursor, or null when there is none to attach. */
function terminalContext(tabId: string): string | null {
  const detail = dispatchAppEvent('tarnowick:get-terminal-context', { tabId, result: '' });
  return typeof detail.result === 'string' && detail.result !== '' ? detail.result : null;
}

// Updates of the streaming bubble come at most this often, and never closer than a few
// times what the last one took to render, so that a slow machine keeps time for the keys.
const STREAM_UPDATE_MIN_MS = 50;
const STREAM_UPDATE_COST_FACTOR = 3;

/**
 * The streaming text follows the machine on an animation frame, paced as above, so a burst
 * of chunks costs one render of this bubble and none of the history.
 */
function useStreamingText(machine: ChatMachine): string {
  const [text, setText] = useState(machine.getStreamingText);
  const renderStarted = useRef<number | null>(null);
  const renderCost = useRef(0);
  useLayoutEffect(() => {
    if (renderStarted.current === null) return;
    renderCost.current = performance.now() - renderStarted.current;
    renderStarted.current = null;
  }, [text]);
  useEffect(() => {
    let frame: number | null = null;
    let timer: ReturnType<typeof setTimeout> | null = null;
    let lastUpdate = -Infinity;
    const update = () => {
      frame = null;
      lastUpdate = performance.now();
      renderStarted.current = lastUpdate;
      setText(machine.getStreamingText());
    };
    const stop = machine.subscribeStream(() => {
      if (frame !== null || timer !== null) return;
      const gap = Math.max(STREAM_UPDATE_MIN_MS, STREAM_UPDATE_COST_FACTOR * renderCost.current);
      const wait = lastUpdate + gap - performance.now();
      if (wait <= 0) {
        frame = requestAnimationFrame(update);
        return;
      }
      timer = setTimeout(() => {
        timer = null;
        frame = requestAnimationFrame(update);
      }, wait);
    });
    setText(machine.getStreamingText());
    return () => {
      stop();
      if (frame !== null) cancelAnimationFrame(frame);
      if (timer !== null) clearTimeout(timer);
    };
  }, [machine]);
  return text;
}

function StreamingBubble({ machine, tabId, onShown }: { machine: ChatMachine; tabId: string; onShown: () => void }) {
  const text = useStreamingText(machine);
  useEffect(onShown, [text, onShown]);
  if (text === '') {
    return (
      <div className="ai-bubble ai-bubble--assistant ai-bubble--thinking">
        Thinking
        <span className="ai-thinking-dots" aria-hidden="true">
          <span>.</span>
          <span>.</span>
          <span>.</span>
        </span>
      </div>
    );
  }
  return <AiMessageBubble role="assistant" content={text} streaming tabId={tabId} />;
}

const MessageList = memo(function MessageList({ messages, tabId }: { messages: readonly ChatMessage[]; tabId: string }) {
  return (
    <>
      {messages.map((message) => (
        <AiMessageBubble
          key={message.id}
          role={message.role}
          content={message.content}
          timestamp={message.timestamp}
          tabId={tabId}
        />
      ))}
    </>
  );
});

interface ChatInputProps {
  streaming: boolean;
  /** True when the text was taken: the field empties. */
  onSubmit: (text: string) => boolean;
  onStop: () => void;
}

/** Holds what is typed itself, so a keystroke renders only the input row. */
function ChatInput({ streaming, onSubmit, onStop }: ChatInputProps) {
  const [text, setText] = useState('');
  const submit = () => {
    if (onSubmit(text)) setText('');
  };
  const onKeyDown = (event: KeyboardEvent<HTMLTextAreaElement>) => {
    if (event.key !== 'Enter' || event.shiftKey || event.nativeEvent.isComposing) return;
    event.preventDefault();
    submit();
  };
  const rows = Math.min(MAX_INPUT_ROWS, text.split('\n').length);
  return (
    <div className="ai-input-row">
      <textarea
        className="ai-input"
        aria-label="AI chat message input"
        rows={rows}
        placeholder={streaming ? STREAMING_PLACEHOLDER : PLACEHOLDER}
        value={text}
        onChange={(event) => setText(event.target.value)}
        onKeyDown={onKeyDown}
      />
      {streaming ? (
        <button type="button" className="btn btn-sm ai-stop-btn" title="Stop generating" aria-label="Stop generating" onClick={onStop}>
          Stop
        </button>
      ) : (
        <button
          type="button"
          className="btn btn-sm btn-primary ai-send-btn"
          title="Send message"
          aria-label="Send message"
          disabled={text.trim() === ''}
          onClick={submit}
        >
          Send
        </button>
      )}
    </div>
  );
}

function EmptyState() {
  const openSettings = () => {
    const { showSettings, toggleSettings } = settingsStore.getState();
    if (!showSettings) toggleSettings();
  };
  return (
    <div className="ai-chat-panel ai-empty-state">
      <p className="ai-empty-text">Configure an AI provider in Settings to get started</p>
      <button type="button" className="btn btn-primary" onClick={openSettings}>
        Open Settings
      </button>
    </div>
  );
}

/** The AI chat of one terminal tab. Nothing of it is stored: it lives as long as the panel. */
export function AiChatPanel({ tabId }: { tabId: string }) {
  const enabled = settingsStore((state) => state.settings.ai_enabled);
  const model = settingsStore((state) => state.settings.ai_model);
  const [machine] = useState(() => new ChatMachine());
  const view = useSyncExternalStore(machine.subscribe, machine.getView);
  const [contextOn, setContextOn] = useState(false);
  const listRef = useRef<HTMLDivElement>(null);
  const endRef = useRef<HTMLDivElement>(null);
  const scrolledUp = useRef(false);

  useEffect(() => {
    let active = true;
    const unlisteners: UnlistenFn[] = [];
    const subscribe = (event: string, handler: (text: string) => void) => {
      listen<unknown>(event, ({ payload }) => {
        if (active) handler(payloadText(payload));
      }).then(
        (stop) => {
          if (active) unlisteners.push(stop);
          else stop();
        },
        (error: unknown) => console.error(`${event} subscription failed:`, error),
      );
    };
    subscribe(`ai-chunk-${tabId}`, (text) => machine.chunk(text));
    subscribe(`ai-done-${tabId}`, (text) => machine.done(text));
    subscribe(`ai-error-${tabId}`, (text) => machine.error(text));
    return () => {
      active = false;
      unlisteners.forEach((stop) => stop());
    };
  }, [machine, tabId, view.listenerGeneration]);

  const ask = useCallback(
    ({ request, prompt }: StartedRequest, context: string | null) => {
      aiChat(tabId, prompt, context).catch((error: unknown) => machine.callFailed(request, String(error)));
    },
    [machine, tabId],
  );

  useEffect(
    () => onTabEvent('tarnowick:explain-with-ai', tabId, (detail) => ask(machine.explain(detail.selectedText), null)),
    [ask, machine, tabId],
  );

  const contextRef = useRef(contextOn);
  contextRef.current = contextOn;
  const submit = useCallback(
    (text: string) => {
      const started = machine.send(text);
      if (!started) return false;
      ask(started, contextRef.current ? terminalContext(tabId) : null);
      return true;
    },
    [ask, machine, tabId],
  );

  const stop = useCallback(() => {
    const request = machine.stop();
    aiAbortStream(tabId).catch((error: unknown) => {
      console.error('ai_abort_stream failed:', error);
      machine.stopFailed(request);
    });
  }, [machine, tabId]);

  const clear = () => {
    machine.clear();
    aiClear(tabId).catch((error: unknown) => console.error('ai_clear failed:', error));
  };

  const scrollToEnd = useCallback(() => {
    if (!scrolledUp.current) endRef.current?.scrollIntoView?.({ behavior: 'smooth', block: 'end' });
  }, []);
  useEffect(scrollToEnd, [view.messages, view.streaming, scrollToEnd]);

  const onScroll = () => {
    const list = listRef.current;
    if (!list) return;
    scrolledUp.current = list.scrollHeight - list.scrollTop - list.clientHeight >= SCROLLED_UP_PX;
  };

  if (!enabled) return <EmptyState />;

  const { messages, streaming, tokenEstimate } = view;
  return (
    <div className="ai-chat-panel">
      <div className="ai-chat-header">
        <span className="ai-badge ai-badge--model" title={model}>
          {model}
        </span>
        {tokenEstimate > 0 && (
          <span className="ai-badge ai-badge--tokens" title="Approximate tokens used">
            {`~${tokenEstimate.toLocaleString()} tokens`}
          </span>
        )}
        <button
          type="button"
          className="btn-icon ai-chat-clear"
          title="Clear conversation"
          aria-label="Clear conversation"
          disabled={messages.length === 0 && !streaming}
          onClick={clear}
        >
          <TrashIcon />
        </button>
      </div>
      <div className="ai-chat-messages" role="log" aria-live="polite" ref={listRef} onScroll={onScroll}>
        <MessageList messages={messages} tabId={tabId} />
        {streaming && <StreamingBubble machine={machine} tabId={tabId} onShown={scrollToEnd} />}
        <div ref={endRef} />
      </div>
      <div className="ai-context-row">
        <button
          type="button"
          className={contextOn ? 'ai-context-toggle ai-context-toggle--on' : 'ai-context-toggle'}
          title={CONTEXT_TITLE}
          aria-label="Toggle terminal context inclusion"
          aria-pressed={contextOn}
          onClick={() => setContextOn((on) => !on)}
        >
          {contextOn ? 'Context: on (last 50 lines)' : 'Context: off'}
        </button>
        <span className="ai-context-hint">attach terminal output to your message</span>
      </div>
      <ChatInput streaming={streaming} onSubmit={submit} onStop={stop} />
    </div>
  );
}

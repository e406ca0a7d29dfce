import { memo, useMemo, useState } from 'react';
import { createPortal } from 'react-dom';
import type { ReactNode } from 'react';
import Markdown from 'react-markdown';
import type { Components } from 'react-markdown';
import remarkGfm from 'remark-gfm';
import { linkTarget, openInBrowser } from '../app/links';
import { LinkDialog } from '../app/widgets/LinkDialog';
import { AiCodeBlock } from './AiCodeBlock';
import type { ChatRole } from './chatMachine';
import { splitStreamingMarkdown } from './streamingBlocks';

export interface AiMessageBubbleProps {
  role: ChatRole;
  content: string;
  timestamp?: number;
  streaming?: boolean;
  tabId: string;
}

const LANGUAGE_CLASS = /language-(\w+)/;
const REMARK_PLUGINS = [remarkGfm];

function twoDigits(n: number): string {
  return String(n).padStart(2, '0');
}

function Timestamp({ at }: { at: number }) {
  const date = new Date(at);
  return (
    <time className="ai-bubble-timestamp" dateTime={date.toISOString()}>
      {`${twoDigits(date.getHours())}:${twoDigits(date.getMinutes())}`}
    </time>
  );
}

/**
 * A link of an answer: an answer can be steered by what the terminal shows, so its links
 * show where they lead and open only after the confirmation, in the default browser.
 * No href: a middle click or a drag could otherwise open or follow it unconfirmed.
 */
function AnswerLink({ href, children }: { href?: string; children?: ReactNode }) {
  const [confirming, setConfirming] = useState(false);
  const target = href ? linkTarget(href) : null;
  const url = target ? target.uri : href;
  const showUrl = url !== undefined && url !== '' && !(typeof children === 'string' && children === url);
  return (
    <>
      {target ? (
        <button type="button" className="ai-link" title={target.uri} onClick={() => setConfirming(true)}>
          {children}
        </button>
      ) : (
        <span className="ai-link ai-link--inert">{children}</span>
      )}
      {showUrl && <span className="ai-link-url">{` (${url})`}</span>}
      {target &&
        confirming &&
        // out of the answer's paragraph: a dialog cannot sit inside a <p>
        createPortal(
          <LinkDialog
            link={target}
            onClose={() => setConfirming(false)}
            onOpen={() => {
              setConfirming(false);
              openInBrowser(target);
            }}
          />,
          document.body,
        )}
    </>
  );
}

function answerComponents(tabId: string): Components {
  return {
    pre: ({ children }) => <>{children}</>,
    code: ({ className, children }) => {
      const code = String(children ?? '');
      const language = className ? LANGUAGE_CLASS.exec(className)?.[1] : undefined;
      if (language !== undefined) return <AiCodeBlock code={code.replace(/\n$/, '')} language={language} tabId={tabId} />;
      if (!className && code.includes('\n')) return <AiCodeBlock code={code.replace(/\n$/, '')} tabId={tabId} />;
      return <code className="ai-inline-code">{children}</code>;
    },
    a: ({ href, children }) => <AnswerLink href={href}>{children}</AnswerLink>,
  };
}

const MarkdownBlock = memo(function MarkdownBlock({ text, components }: { text: string; components: Components }) {
  // No raw HTML: without a raw-HTML plugin the renderer drops it.
  return (
    <Markdown remarkPlugins={REMARK_PLUGINS} components={components}>
      {text}
    </Markdown>
  );
});

function AnswerMarkdown({ content, tabId, streaming }: { content: string; tabId: string; streaming: boolean }) {
  const components = useMemo(() => answerComponents(tabId), [tabId]);
  const blocks = useMemo(() => (streaming ? splitStreamingMarkdown(content) : null), [content, streaming]);
  return (
    <div className="ai-markdown">
      {blocks ? (
        <>
          {blocks.stable.map((block, index) => (
            <MarkdownBlock key={index} text={block} components={components} />
          ))}
          <MarkdownBlock key="tail" text={blocks.tail} components={components} />
        </>
      ) : (
        <MarkdownBlock text={content} components={components} />
      )}
    </div>
  );
}

/** One message of the chat. Memoised: a bubble renders again only when its own props change. */
export const AiMessageBubble = memo(function AiMessageBubble({
  role,
  content,
  timestamp,
  streaming,
  tabId,
}: AiMessageBubbleProps) {
  const className = `ai-bubble ai-bubble--${role}${streaming ? ' ai-bubble--streaming' : ''}`;
  return (
    <div className={className}>
      {role === 'assistant' ? (
        <AnswerMarkdown content={content} tabId={tabId} streaming={streaming === true} />
      ) : (
        <div className="ai-bubble-text">{content}</div>
      )}
      {timestamp !== undefined && <Timestamp at={timestamp} />}
    </div>
  );
});

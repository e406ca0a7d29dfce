import { useEffect, useMemo, useRef, useState } from 'react';
import { dispatchAppEvent } from '../app/windowEvents';
import { isDestructive, pasteAction, pasteNotice, pasteText } from './pasteRules';

export interface AiCodeBlockProps {
  code: string;
  language?: string;
  tabId: string;
}

const FLASH_MS = 1500;

/** A label that reads differently for a moment after its action. */
function useFlash(): [boolean, () => void] {
  const [on, setOn] = useState(false);
  const timer = useRef<ReturnType<typeof setTimeout> | null>(null);
  useEffect(
    () => () => {
      if (timer.current) clearTimeout(timer.current);
    },
    [],
  );
  const flash = () => {
    if (timer.current) clearTimeout(timer.current);
    setOn(true);
    timer.current = setTimeout(() => setOn(false), FLASH_MS);
  };
  return [on, flash];
}

/** A code block of an answer, with Copy and with Paste into the tab's terminal. */
export function AiCodeBlock({ code, language, tabId }: AiCodeBlockProps) {
  const text = useMemo(() => pasteText(code), [code]);
  const [copied, flashCopied] = useFlash();
  const [pasted, flashPasted] = useFlash();
  // the probe's answer while the confirmation is open
  const [confirming, setConfirming] = useState<{ bracketed: boolean | null } | null>(null);

  const copy = () => {
    const clipboard = navigator.clipboard as Clipboard | undefined;
    if (!clipboard) {
      console.error('clipboard write error: no clipboard');
      return;
    }
    clipboard.writeText(text).then(flashCopied, (error: unknown) => console.error('clipboard write error:', error));
  };

  const send = () => {
    setConfirming(null);
    const detail = dispatchAppEvent('tarnowick:paste-to-terminal', {
      tabId,
      text,
      probe: false,
      bracketed: null,
      handled: false,
    });
    if (detail.handled) flashPasted();
  };

  const paste = () => {
    const action = pasteAction(text);
    if (action === 'none') return;
    if (action === 'paste') {
      send();
      return;
    }
    const probe = dispatchAppEvent('tarnowick:paste-to-terminal', {
      tabId,
      text,
      probe: true,
      bracketed: null,
      handled: false,
    });
    setConfirming({ bracketed: probe.bracketed });
  };

  return (
    <div className="ai-code-block">
      <div className="ai-code-block-header">
        <span className="ai-code-block-lang">{language ?? ''}</span>
        <button type="button" className="ai-code-block-btn" onClick={copy}>
          {copied ? 'Copied!' : 'Copy'}
        </button>
        <button type="button" className="ai-code-block-btn" onClick={paste}>
          {pasted ? 'Pasted!' : 'Paste'}
        </button>
      </div>
      <pre className="ai-code-block-pre">
        <code>{code}</code>
      </pre>
      {confirming && (
        <PasteConfirmation
          text={text}
          bracketed={confirming.bracketed}
          onCancel={() => setConfirming(null)}
          onSend={send}
        />
      )}
    </div>
  );
}

interface PasteConfirmationProps {
  text: string;
  bracketed: boolean | null;
  onCancel: () => void;
  onSend: () => void;
}

/** Closes only through its buttons: a stray Escape or click must not decide a paste. */
function PasteConfirmation({ text, bracketed, onCancel, onSend }: PasteConfirmationProps) {
  const cancelRef = useRef<HTMLButtonElement>(null);
  const destructive = isDestructive(text);
  const notice = pasteNotice(text, bracketed);

  useEffect(() => cancelRef.current?.focus(), []);

  return (
    <div className="dialog-overlay">
      <div
        className="dialog ai-paste-confirm"
        role="alertdialog"
        aria-modal="true"
        aria-label="Confirm paste to terminal"
        style={{ maxWidth: 480 }}
      >
        <div className="dialog-header">
          <h2 className="dialog-title">
            Paste into the terminal?
          </h2>
        </div>
        <div className="dialog-body">
          <p className={destructive ? 'ai-paste-reason ai-paste-reason--danger' : 'ai-paste-reason ai-paste-reason--warning'}>
            {destructive ? 'This command looks destructive.' : 'This block has multiple lines.'}
          </p>
          <p className={notice.warning ? 'ai-paste-notice ai-paste-notice--warning' : 'ai-paste-notice'}>{notice.text}</p>
          <pre className="ai-paste-preview">{text}</pre>
        </div>
        <div className="dialog-footer">
          <button ref={cancelRef} type="button" className="btn" onClick={onCancel}>
            Cancel
          </button>
          <button type="button" className={destructive ? 'btn btn-danger' : 'btn btn-primary'} onClick={onSend}>
            Send to terminal
          </button>
        </div>
      </div>
    </div>
  );
}

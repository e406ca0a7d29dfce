import '@xterm/xterm/css/xterm.css';
import './terminal.css';
import { useEffect, useRef, useState } from 'react';
import { Terminal } from '@xterm/xterm';
import { FitAddon } from '@xterm/addon-fit';
import { WebLinksAddon } from '@xterm/addon-web-links';
import { connectSsh, disconnectSsh, revealSessionLog, saveSession, sshResize, sshWrite } from '../app/backendApi';
import type { ConnectResult } from '../app/backendTypes';
import { listen, save, writeTextFile } from '../app/shell';
import type { UnlistenFn } from '../app/shell';
import { dataStore } from '../app/stores/dataStore';
import { settingsStore } from '../app/stores/settingsStore';
import { tabStore } from '../app/stores/tabStore';
import { LinkDialog } from '../app/widgets/LinkDialog';
import { PasswordPrompt } from '../app/widgets/PasswordPrompt';
import { linkTarget, openInBrowser } from '../app/links';
import type { LinkTarget } from '../app/links';
import { modifierLabel } from '../app/settings/shortcuts';
import { dispatchAppEvent, onTabEvent } from '../app/windowEvents';
import {
  canReconnect,
  connectSize,
  copyKeyAction,
  isAuthRejection,
  isPasswordError,
  isReconnectKey,
  mayTakeFocus,
  sizeToSend,
} from './connectState';
import { DisconnectBar } from './DisconnectBar';
import { themeFor } from './terminalThemes';
import {
  bufferText,
  cdCommand,
  cleanNoticeText,
  encodeUtf8Base64,
  errorText,
  outputFileName,
  parseOsc7,
  shellIntegrationLine,
  terminalContext,
} from './terminalText';
import { OutputFeed } from './outputFeed';
import { Base64Gather, pushInSlices } from './outputBatch';
import { registerTerminal } from '../app/terminalFocus';

export interface TerminalViewProps {
  tabId: string;
  sessionId: string;
}

const FONT_WAIT_MS = 3000;
const SHELL_INTEGRATION_DELAY_MS = 1000;
const SHELL_INTEGRATION_RETRY_MS = 300;
const CD_ECHO_MS = 2000;
const NOTICE_MS = { info: 4000, error: 8000 } as const;
const DEFAULT_FONT = 'JetBrains Mono';
const RECONNECT_MARKER = '\r\n\x1b[33m--- reconnecting ---\x1b[0m\r\n';

type NoticeKind = keyof typeof NOTICE_MS;

interface Notice {
  kind: NoticeKind;
  text: string;
}

interface MenuState {
  x: number;
  y: number;
  selection: string;
}

type ConnectFn = (reconnect: boolean, password?: string) => Promise<void>;

/** The document's fonts, but never longer than 3 s; a failed wait counts as done. */
function waitForFonts(): Promise<void> {
  const fonts = (document as { fonts?: FontFaceSet }).fonts;
  if (!fonts) return Promise.resolve();
  return new Promise((resolve) => {
    const timer = window.setTimeout(resolve, FONT_WAIT_MS);
    const done = () => {
      window.clearTimeout(timer);
      resolve();
    };
    fonts.ready.then(done, done);
  });
}

function tabInfo(tabId: string) {
  return tabStore.getState().tabs.find((tab) => tab.id === tabId);
}

/** One terminal tab: the widget, its connection, and what the tools ask of it. */
export function TerminalView({ tabId, sessionId }: TerminalViewProps) {
  const tab = tabStore((state) => state.tabs.find((t) => t.id === tabId));
  const fontSize = settingsStore((state) => state.settings.font_size);
  const fontFamily = settingsStore((state) => state.settings.font_family);
  const terminalTheme = settingsStore((state) => state.settings.terminal_theme);

  const hostRef = useRef<HTMLDivElement>(null);
  const widgetBoxRef = useRef<HTMLDivElement>(null);
  const termRef = useRef<Terminal | null>(null);
  const fitRef = useRef<FitAddon | null>(null);
  const liveRef = useRef(false);
  const connectRef = useRef<ConnectFn | null>(null);
  const lastSizeRef = useRef({ cols: 0, rows: 0 });

  const [connectedOnce, setConnectedOnce] = useState(false);
  const [logPath, setLogPath] = useState<string | null>(null);
  const [menu, setMenu] = useState<MenuState | null>(null);
  const [promptOpen, setPromptOpen] = useState(false);
  // the server's refusal of the last password, shown when the prompt asks again
  const [promptError, setPromptError] = useState('');
  const [pendingLink, setPendingLink] = useState<LinkTarget | null>(null);
  const [notice, setNotice] = useState<Notice | null>(null);

  // a hidden tab has no offset parent; it neither fits nor resizes
  const isVisible = () => hostRef.current !== null && hostRef.current.offsetParent !== null;

  const fitIfVisible = () => {
    if (!isVisible() || !fitRef.current) return;
    try {
      fitRef.current.fit();
    } catch {
      // not measurable yet; the size observer tries again
    }
  };

  const sendSizeIfChanged = () => {
    const term = termRef.current;
    if (!term) return;
    const size = sizeToSend(term.cols, term.rows, lastSizeRef.current);
    if (!size) return;
    lastSizeRef.current = size;
    sshResize(tabId, size.cols, size.rows).catch(() => {});
  };

  const showNotice = (kind: NoticeKind, text: string) => setNotice({ kind, text });

  // Only the shown tab takes the keyboard, and never away from a dialog or a field in use.
  const focusIfAllowed = () => {
    const term = termRef.current;
    if (!term || tabStore.getState().activeTabId !== tabId || !isVisible()) return;
    if (mayTakeFocus(document.activeElement, document)) term.focus();
  };

  useEffect(() => {
    let disposed = false;
    let term: Terminal | null = null;
    let feed: OutputFeed | null = null;
    let gather: Base64Gather | null = null;
    let lastDir: string | null = null;
    let cdEcho = false;
    let cdEchoTimer: number | undefined;
    // set at each connect until the integration line is typed or given up
    let integrationPending = false;
    const timers = new Set<number>();
    const cleanups: (() => void)[] = [];
    const unlisteners: UnlistenFn[] = [];

    liveRef.current = false;
    lastSizeRef.current = { cols: 0, rows: 0 };
    setConnectedOnce(false);
    setLogPath(null);

    const later = (run: () => void, ms: number) => {
      const id = window.setTimeout(() => {
        timers.delete(id);
        run();
      }, ms);
      timers.add(id);
      return id;
    };
    const cancel = (id: number | undefined) => {
      if (id === undefined) return;
      window.clearTimeout(id);
      timers.delete(id);
    };
    const setStatus = tabStore.getState().updateTabStatus;

    // A promise from the handler holds the back end's output until it settles.
    const subscribe = <T,>(event: string, handler: (payload: T) => Promise<void> | void) => {
      listen<T>(event, ({ payload }) => (disposed ? undefined : handler(payload))).then(
        (stop) => {
          if (disposed) stop();
          else unlisteners.push(stop);
        },
        (error: unknown) => console.error(`${event} subscription failed:`, error),
      );
    };

    const injectShellIntegration = () => {
      if (disposed || !term || !integrationPending) return;
      const settings = settingsStore.getState().settings;
      if (!settings.follow_sftp_from_terminal && !settings.follow_terminal_from_sftp) {
        integrationPending = false;
        return;
      }
      if (!isVisible() || !term.cols || !term.rows) {
        later(injectShellIntegration, SHELL_INTEGRATION_RETRY_MS);
        return;
      }
      integrationPending = false;
      // A full-screen program (an editor, tmux, a pager) would take the line as keystrokes.
      if (term.buffer.active.type === 'alternate') return;
      const line = shellIntegrationLine(term.cols, term.rows);
      sshWrite(tabId, encodeUtf8Base64(` ${line}\r`)).catch(() => {});
    };

    // Input before the integration's timer brings the line forward, so it never lands in the
    // middle of a command being typed.
    const injectNow = () => {
      if (integrationPending && isVisible()) injectShellIntegration();
    };

    const connect: ConnectFn = async (reconnect, password) => {
      if (disposed || !term) return;
      integrationPending = false;
      if (reconnect) {
        gather?.flush();
        feed?.push(RECONNECT_MARKER);
        setStatus(tabId, 'connecting');
      }
      fitIfVisible();
      const { cols, rows } = connectSize(term.cols, term.rows);
      lastSizeRef.current = { cols, rows };
      // read now: a change applies from the next connection on
      const { session_logging, session_log_dir } = settingsStore.getState().settings;
      let result: ConnectResult | null;
      try {
        result = await connectSsh(sessionId, tabId, {
          passwordOverride: password ?? null,
          cols,
          rows,
          logEnabled: session_logging === true,
          logDir: typeof session_log_dir === 'string' && session_log_dir !== '' ? session_log_dir : null,
        });
      } catch (failure) {
        console.error('connectSsh error:', failure);
        if (disposed) return;
        const text = errorText(failure);
        if (isPasswordError(text)) {
          setPromptError(isAuthRejection(text) ? text : '');
          setPromptOpen(true);
        } else {
          setStatus(tabId, 'error', text);
        }
        return;
      }
      if (disposed) return;
      liveRef.current = true;
      setLogPath(result?.log_path ?? null);
      if (result?.log_error) {
        showNotice('error', `Session logging is off for this tab: ${cleanNoticeText(result.log_error)}`);
      }
      setConnectedOnce(true);
      setStatus(tabId, 'connected');
      focusIfAllowed();
      if (password !== undefined) {
        const session = dataStore.getState().sessions.find((s) => s.id === sessionId);
        if (session) saveSession(session, password).catch(() => {});
      }
      integrationPending = true;
      later(injectShellIntegration, SHELL_INTEGRATION_DELAY_MS);
    };

    const start = async () => {
      await waitForFonts();
      const host = hostRef.current;
      const box = widgetBoxRef.current;
      if (disposed || !host || !box) return;
      const settings = settingsStore.getState().settings;
      const widget = new Terminal({
        cursorBlink: true,
        scrollback: 10000,
        fontSize: settings.font_size,
        fontFamily: settings.font_family || DEFAULT_FONT,
        theme: themeFor(settings.terminal_theme),
      });
      term = widget;
      const output = new OutputFeed((chunk, done) => widget.write(chunk, done));
      feed = output;
      cleanups.push(() => output.stop());
      const fit = new FitAddon();
      widget.loadAddon(fit);
      widget.loadAddon(
        new WebLinksAddon((_event, uri) => {
          const target = linkTarget(uri);
          if (target) setPendingLink(target);
        }),
      );
      widget.open(box);
      termRef.current = widget;
      fitRef.current = fit;
      cleanups.push(registerTerminal(tabId, widget));

      const mac = modifierLabel(navigator.platform ?? '') === '⌘';
      widget.attachCustomKeyEventHandler((event) => {
        const action = copyKeyAction(event, widget.hasSelection(), mac);
        if (action === 'pass') return true;
        event.preventDefault();
        if (action === 'copy') {
          navigator.clipboard
            ?.writeText(widget.getSelection())
            .catch((error: unknown) => console.error('clipboard write error:', error));
        }
        return false;
      });

      widget.parser.registerOscHandler(7, (data) => {
        if (disposed) return true;
        const path = parseOsc7(data);
        if (path === null) return true;
        if (cdEcho && path === lastDir) {
          cdEcho = false;
          return true;
        }
        lastDir = path;
        if (settingsStore.getState().settings.follow_sftp_from_terminal) {
          dispatchAppEvent('tarnowick:terminal-cwd', { tabId, path });
        }
        return true;
      });

      const onContextMenu = (event: MouseEvent) => {
        event.preventDefault();
        event.stopPropagation();
        setMenu({ x: event.clientX, y: event.clientY, selection: widget.getSelection() });
      };
      host.addEventListener('contextmenu', onContextMenu);
      cleanups.push(() => host.removeEventListener('contextmenu', onContextMenu));

      const frame = window.requestAnimationFrame(() => {
        if (!disposed) fitIfVisible();
      });
      cleanups.push(() => window.cancelAnimationFrame(frame));

      const gathered = new Base64Gather((bytes, release) =>
        pushInSlices((slice, parsed) => output.push(slice, parsed), bytes, release),
      );
      gather = gathered;
      cleanups.push(() => gathered.stop());
      subscribe<unknown>(`ssh-data-${tabId}`, (payload) => gathered.add(payload));
      subscribe<unknown>(`ssh-error-${tabId}`, (payload) => {
        setStatus(tabId, 'error', typeof payload === 'string' ? payload : String(payload));
      });
      subscribe<unknown>(`ssh-close-${tabId}`, () => {
        liveRef.current = false;
        setStatus(tabId, 'disconnected');
      });

      const input = widget.onData((data) => {
        if (!liveRef.current) return;
        injectNow();
        sshWrite(tabId, encodeUtf8Base64(data)).catch((error: unknown) => console.error('ssh_write error:', error));
      });
      cleanups.push(() => input.dispose());

      if (typeof ResizeObserver !== 'undefined') {
        const observer = new ResizeObserver(() => {
          if (disposed) return;
          fitIfVisible();
          if (liveRef.current) sendSizeIfChanged();
        });
        observer.observe(host);
        cleanups.push(() => observer.disconnect());
      }

      cleanups.push(
        onTabEvent('tarnowick:sftp-navigate', tabId, (detail) => {
          const path = detail?.path;
          if (typeof path !== 'string') return;
          if (!settingsStore.getState().settings.follow_terminal_from_sftp || !liveRef.current) return;
          if (path === lastDir) return;
          const line = cdCommand(path);
          if (line === null) return;
          lastDir = path;
          cdEcho = true;
          cancel(cdEchoTimer);
          cdEchoTimer = later(() => {
            cdEcho = false;
          }, CD_ECHO_MS);
          sshWrite(tabId, encodeUtf8Base64(line)).catch(() => {});
          // after the whole cd line, so the line's first report is this folder, taken as its echo
          injectNow();
        }),
      );

      connectRef.current = connect;
      focusIfAllowed();
      await connect(false);
    };
    start().catch((error: unknown) => console.error('terminal set-up failed:', error));

    return () => {
      cleanups.forEach((stop) => stop());
      liveRef.current = false;
      connectRef.current = null;
      timers.forEach((id) => window.clearTimeout(id));
      timers.clear();
      termRef.current = null;
      fitRef.current = null;
      term?.dispose();
      disposed = true;
      unlisteners.forEach((stop) => stop());
      disconnectSsh(tabId).catch(() => {});
    };
    // the helpers read only refs and the two ids
  }, [tabId, sessionId]);

  useEffect(() => {
    const term = termRef.current;
    if (!term) return;
    term.options.fontSize = fontSize;
    term.options.fontFamily = fontFamily || DEFAULT_FONT;
    term.options.theme = themeFor(terminalTheme);
    fitIfVisible();
    if (liveRef.current) sendSizeIfChanged();
  }, [fontSize, fontFamily, terminalTheme]);

  // answered inside the dispatch: the sender reads the detail right after
  useEffect(() => {
    const stopContext = onTabEvent('tarnowick:get-terminal-context', tabId, (detail) => {
      const term = termRef.current;
      if (term) detail.result = terminalContext(term.buffer.active);
    });
    const stopPaste = onTabEvent('tarnowick:paste-to-terminal', tabId, (detail) => {
      const term = termRef.current;
      if (!term || !liveRef.current) return;
      detail.bracketed = term.modes.bracketedPasteMode;
      if (!detail.probe) {
        term.paste(typeof detail.text === 'string' ? detail.text : '');
        detail.handled = true;
      }
    });
    return () => {
      stopContext();
      stopPaste();
    };
  }, [tabId]);

  const isActive = tabStore((state) => state.activeTabId === tabId);
  useEffect(() => {
    if (isActive) focusIfAllowed();
  }, [isActive]);

  const status = tab?.status;
  const reconnectable = canReconnect(connectedOnce, status);

  useEffect(() => {
    if (!reconnectable) return;
    const onKey = (event: KeyboardEvent) => {
      if (tabStore.getState().activeTabId !== tabId) return;
      if (!canReconnect(true, tabInfo(tabId)?.status)) return;
      if (!isReconnectKey(event, document.activeElement)) return;
      event.preventDefault();
      void connectRef.current?.(true);
    };
    window.addEventListener('keydown', onKey, true);
    return () => window.removeEventListener('keydown', onKey, true);
  }, [reconnectable, tabId]);

  useEffect(() => {
    if (!notice) return;
    const timer = window.setTimeout(() => setNotice(null), NOTICE_MS[notice.kind]);
    return () => window.clearTimeout(timer);
  }, [notice]);

  useEffect(() => {
    if (!menu) return;
    const close = () => setMenu(null);
    const onKey = (event: KeyboardEvent) => {
      if (event.key === 'Escape') close();
    };
    window.addEventListener('click', close);
    window.addEventListener('keydown', onKey);
    return () => {
      window.removeEventListener('click', close);
      window.removeEventListener('keydown', onKey);
    };
  }, [menu]);

  const paste = async () => {
    if (!liveRef.current) {
      showNotice('error', 'Not connected, so there is nowhere to paste.');
      return;
    }
    try {
      const text = await navigator.clipboard.readText();
      const term = termRef.current;
      if (text && term) term.paste(text);
      term?.focus();
    } catch {
      showNotice('error', "Couldn't read the clipboard from this menu. Use your keyboard paste shortcut instead.");
    }
  };

  const saveOutput = async () => {
    const term = termRef.current;
    if (!term) return;
    const buffer = term.buffer.normal;
    const text = bufferText(buffer, 0, buffer.length - 1);
    const info = tabInfo(tabId);
    const name = outputFileName(info?.session_name || info?.host || 'terminal', new Date());
    try {
      const path = await save({ defaultPath: name, filters: [{ name: 'Text', extensions: ['txt', 'log'] }] });
      if (!path) return;
      await writeTextFile(path, text === '' ? '' : `${text}\n`);
      showNotice('info', `Saved to ${path}`);
    } catch (failure) {
      showNotice('error', `Could not save output: ${cleanNoticeText(errorText(failure))}`);
    }
  };

  const showLog = () => {
    revealSessionLog(tabId).catch((failure: unknown) =>
      showNotice('error', `Could not show session log: ${cleanNoticeText(errorText(failure))}`),
    );
  };

  const menuAction = (action: () => void) => () => {
    setMenu(null);
    action();
  };

  return (
    <div className="terminal-container" data-tab-id={tabId}>
      {status === 'error' && tab?.error_message && (
        <div className="terminal-error-banner" role="alert">
          <span className="terminal-error-banner__text" title={tab.error_message}>
            {`Connection failed: ${tab.error_message}`}
          </span>
          <button
            type="button"
            className="terminal-error-banner__close"
            aria-label="Dismiss error"
            onClick={() => tabStore.getState().clearTabError(tabId)}
          >
            ×
          </button>
        </div>
      )}
      {notice && (
        <div
          className={notice.kind === 'error' ? 'terminal-notice terminal-notice--error' : 'terminal-notice'}
          role={notice.kind === 'error' ? 'alert' : 'status'}
        >
          <span className="terminal-notice__text" title={notice.text}>
            {notice.text}
          </span>
          <button type="button" className="terminal-notice__close" aria-label="Dismiss" onClick={() => setNotice(null)}>
            ×
          </button>
        </div>
      )}
      <div className="terminal-host" ref={hostRef}>
        <div className="terminal-host__widget" ref={widgetBoxRef} />
      </div>
      {reconnectable && (
        <DisconnectBar
          status={status === 'error' ? 'error' : 'disconnected'}
          onReconnect={() => void connectRef.current?.(true)}
          onClose={() => tabStore.getState().closeTab(tabId)}
        />
      )}
      {menu && (
        <div
          className="context-menu terminal-context-menu"
          role="menu"
          aria-label="Terminal context menu"
          style={{ left: menu.x, top: menu.y }}
          onContextMenu={(event) => event.preventDefault()}
        >
          {menu.selection !== '' && (
            <>
              <button
                type="button"
                role="menuitem"
                className="context-menu-item"
                onClick={menuAction(() =>
                  dispatchAppEvent('tarnowick:explain-with-ai', { tabId, selectedText: menu.selection }),
                )}
              >
                Explain with AI
              </button>
              <div className="context-menu-separator" role="separator" />
              <button
                type="button"
                role="menuitem"
                className="context-menu-item"
                onClick={menuAction(() => {
                  navigator.clipboard?.writeText(menu.selection).catch(() => {});
                })}
              >
                Copy
              </button>
              <div className="context-menu-separator" role="separator" />
            </>
          )}
          <button
            type="button"
            role="menuitem"
            className="context-menu-item"
            aria-disabled={status !== 'connected'}
            style={status !== 'connected' ? { opacity: 0.5 } : undefined}
            onClick={menuAction(() => void paste())}
          >
            Paste
          </button>
          <button type="button" role="menuitem" className="context-menu-item" onClick={menuAction(() => void saveOutput())}>
            Save output to file…
          </button>
          {logPath && (
            <button type="button" role="menuitem" className="context-menu-item" onClick={menuAction(showLog)}>
              Show session log
            </button>
          )}
        </div>
      )}
      <PasswordPrompt
        isOpen={promptOpen}
        title="Enter SSH Password"
        description={`Password required for ${tab?.username ?? ''}@${tab?.host ?? ''}`}
        minLength={1}
        confirmLabel="Connect"
        initialError={promptError}
        onConfirm={(password) => {
          setPromptOpen(false);
          void connectRef.current?.(false, password);
        }}
        onClose={() => {
          setPromptOpen(false);
          tabStore.getState().updateTabStatus(tabId, 'error');
        }}
      />
      {pendingLink && (
        <LinkDialog
          link={pendingLink}
          onClose={() => setPendingLink(null)}
          onOpen={() => {
            setPendingLink(null);
            openInBrowser(pendingLink);
          }}
        />
      )}
    </div>
  );
}

// The only module that touches the native bridge the window injects into the page.
// Every rejection is a plain string, as the back end wrote it.

export interface ShellEvent<T = unknown> {
  event: string;
  payload: T;
}

export type UnlistenFn = () => void;

interface NativeBridge {
  invoke(cmd: string, args: Record<string, unknown>): Promise<unknown>;
  listen(event: string, handler: (event: ShellEvent) => unknown): Promise<UnlistenFn>;
}

declare global {
  interface Window {
    __TARNOWICK__?: NativeBridge;
  }
}

const NO_BRIDGE = 'the native bridge is not available';

function nativeBridge(): NativeBridge | undefined {
  return typeof window === 'undefined' ? undefined : window.__TARNOWICK__;
}

/** Calls a back-end command; resolves with its JSON result, rejects with its error text. */
export function invoke<T = unknown>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  const bridge = nativeBridge();
  if (!bridge) return Promise.reject(NO_BRIDGE);
  return bridge.invoke(cmd, args) as Promise<T>;
}

/**
 * Subscribes to one event by exact name; active from the moment of the call. A handler may
 * return a promise: the back end counts the event as undelivered until it settles, which
 * holds further output (terminal data) back while the page is behind.
 */
export function listen<T = unknown>(
  event: string,
  handler: (event: ShellEvent<T>) => unknown,
): Promise<UnlistenFn> {
  const bridge = nativeBridge();
  if (!bridge) return Promise.reject(NO_BRIDGE);
  return bridge.listen(event, handler as (event: ShellEvent) => unknown);
}

export interface DialogFilter {
  name: string;
  /** Without dots, matched in any letter case; "*" matches every file. */
  extensions: string[];
  /** Whole file names, matched exactly (for files without an extension). */
  names?: string[];
}

export interface OpenDialogOptions {
  title?: string;
  directory?: boolean;
  defaultPath?: string;
  filters?: DialogFilter[];
}

export interface SaveDialogOptions {
  title?: string;
  defaultPath?: string;
  filters?: DialogFilter[];
}

export interface MessageDialogOptions {
  title?: string;
  kind?: 'info' | 'warning' | 'error';
}

function defined(options: object): Record<string, unknown> {
  return Object.fromEntries(Object.entries(options).filter(([, value]) => value !== undefined));
}

/** The native open dialog: an absolute path, or null when cancelled. */
export function open(options: OpenDialogOptions = {}): Promise<string | null> {
  return invoke<string | null>('plugin:dialog|open', defined(options));
}

/** The native save dialog (asks before replacing a file): an absolute path, or null. */
export function save(options: SaveDialogOptions = {}): Promise<string | null> {
  return invoke<string | null>('plugin:dialog|save', defined(options));
}

export function message(text: string, options: MessageDialogOptions = {}): Promise<void> {
  return invoke<void>('plugin:dialog|message', defined({ message: text, ...options }));
}

export function ask(text: string, options: MessageDialogOptions = {}): Promise<boolean> {
  return invoke<boolean>('plugin:dialog|ask', defined({ message: text, ...options }));
}

/** Reads a whole UTF-8 file that was picked in a dialog or dropped on the window. */
export function readTextFile(path: string): Promise<string> {
  return invoke<string>('plugin:fs|read_text_file', { path });
}

/** Replaces a file picked in a dialog with the given text. */
export function writeTextFile(path: string, contents: string): Promise<void> {
  return invoke<void>('plugin:fs|write_text_file', { path, contents });
}

export const DRAG_OVER = 'shell:drag-over';
export const DRAG_LEAVE = 'shell:drag-leave';
export const DRAG_DROP = 'shell:drag-drop';

export interface DragPosition {
  x: number;
  y: number;
}

export interface DragDropPayload extends DragPosition {
  paths: string[];
}

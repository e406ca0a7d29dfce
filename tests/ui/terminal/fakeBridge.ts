import { vi } from 'vitest';

type Handler = (args: Record<string, unknown>) => unknown;
type Listener = (event: { event: string; payload: unknown }) => void;

/**
 * The native bridge as the window injects it: commands answered by per-test handlers (an
 * unknown command resolves with null), events delivered to whoever subscribed by name.
 */
export function installBridge() {
  const handlers = new Map<string, Handler>();
  const listeners = new Map<string, Set<Listener>>();
  const invoke = vi.fn(async (cmd: string, args: Record<string, unknown> = {}) => {
    const handler = handlers.get(cmd);
    return handler ? handler(args) : null;
  });
  const listen = vi.fn(async (event: string, handler: Listener) => {
    const set = listeners.get(event) ?? new Set<Listener>();
    set.add(handler);
    listeners.set(event, set);
    return () => {
      set.delete(handler);
    };
  });
  window.__TARNOWICK__ = { invoke, listen } as unknown as NonNullable<Window['__TARNOWICK__']>;
  const emit = (event: string, payload: unknown = null) =>
    listeners.get(event)?.forEach((handler) => handler({ event, payload }));
  const calls = (cmd: string) =>
    invoke.mock.calls.filter(([name]) => name === cmd).map(([, args]) => args as Record<string, unknown>);
  const subscribed = (event: string) => (listeners.get(event)?.size ?? 0) > 0;
  return { handlers, invoke, emit, calls, subscribed };
}

export { deferred } from '../deferred';

/** What xterm needs of a browser beyond jsdom; it paints nothing here but parses and buffers. */
export function stubBrowserForXterm() {
  window.matchMedia = ((query: string) => ({
    matches: false,
    media: query,
    onchange: null,
    addListener() {},
    removeListener() {},
    addEventListener() {},
    removeEventListener() {},
    dispatchEvent: () => false,
  })) as unknown as typeof window.matchMedia;
  HTMLCanvasElement.prototype.getContext = (() => null) as unknown as HTMLCanvasElement['getContext'];
}

export const utf8Base64 = (text: string) => btoa(String.fromCharCode(...new TextEncoder().encode(text)));
export const fromBase64 = (data: unknown) =>
  new TextDecoder().decode(Uint8Array.from(atob(String(data)), (c) => c.charCodeAt(0)));

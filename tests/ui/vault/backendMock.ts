import { vi } from 'vitest';

export type Handler = (args: Record<string, unknown>) => unknown;

/** A fake back end: one handler per command; an unknown command rejects like the bridge does. */
export function makeBackend() {
  const handlers = new Map<string, Handler>();
  const invoke = vi.fn(async (cmd: string, args: Record<string, unknown> = {}) => {
    const handler = handlers.get(cmd);
    if (!handler) throw `Command ${cmd} not found`;
    return handler(args);
  });
  const calls = (cmd: string) => invoke.mock.calls.filter(([name]) => name === cmd).map(([, args]) => args);
  return { handlers, invoke, calls };
}

export { deferred } from '../deferred';

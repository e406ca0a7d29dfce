// The widget parses what it is given at its own pace and throws away writes once about
// 50 MB are waiting, so a long burst of output lost chunks in the middle. The feed hands
// it a few MiB at a time and keeps the rest, in order, until the widget has caught up.
// What it keeps is bounded too: past the limit, push() answers with a promise that settles
// once the backlog is under the limit again, and the bridge holds the back end's output
// (and so the server, through the SSH window) until then.

export type FeedChunk = Uint8Array | string;

interface Queued {
  chunk: FeedChunk;
  parsed?: () => void;
}

export class OutputFeed {
  private readonly queue: Queued[] = [];
  private queuedBytes = 0;
  private pending = 0;
  private stopped = false;
  private waiters: (() => void)[] = [];

  constructor(
    private readonly write: (chunk: FeedChunk, done: () => void) => void,
    private readonly limit = 4 * 1024 * 1024,
  ) {}

  /**
   * Undefined while the backlog is within the limit; otherwise a promise for room. `parsed`
   * runs once the widget has parsed the chunk; never for a chunk dropped by stop().
   */
  push(chunk: FeedChunk, parsed?: () => void): Promise<void> | undefined {
    if (this.stopped) return undefined;
    if (this.queue.length === 0 && this.pending < this.limit) {
      this.send(chunk, parsed);
    } else {
      this.queue.push({ chunk, parsed });
      this.queuedBytes += chunk.length;
    }
    if (this.queuedBytes <= this.limit) return undefined;
    return new Promise((resolve) => this.waiters.push(resolve));
  }

  /** Output not yet handed to the widget is dropped; later pushes are ignored. */
  stop(): void {
    this.stopped = true;
    this.queue.length = 0;
    this.queuedBytes = 0;
    this.release();
  }

  get queued(): number {
    return this.queue.length;
  }

  private send(chunk: FeedChunk, parsed?: () => void): void {
    this.pending += chunk.length;
    this.write(chunk, () => {
      this.pending -= chunk.length;
      parsed?.();
      while (!this.stopped && this.queue.length > 0 && this.pending < this.limit) {
        const next = this.queue.shift() as Queued;
        this.queuedBytes -= next.chunk.length;
        this.send(next.chunk, next.parsed);
      }
      if (this.queuedBytes <= this.limit) this.release();
    });
  }

  private release(): void {
    const waiters = this.waiters;
    this.waiters = [];
    for (const resolve of waiters) resolve();
  }
}

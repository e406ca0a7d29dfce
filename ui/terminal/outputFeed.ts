// The widget parses what it is given at its own pace and throws away writes once about
// 50 MB are waiting, so a long burst of output lost chunks in the middle. The feed hands
// it a few MiB at a time and keeps the rest, in order, until the widget has caught up.

export type FeedChunk = Uint8Array | string;

export class OutputFeed {
  private readonly queue: FeedChunk[] = [];
  private pending = 0;
  private stopped = false;

  constructor(
    private readonly write: (chunk: FeedChunk, done: () => void) => void,
    private readonly limit = 4 * 1024 * 1024,
  ) {}

  push(chunk: FeedChunk): void {
    if (this.stopped) return;
    if (this.queue.length === 0 && this.pending < this.limit) this.send(chunk);
    else this.queue.push(chunk);
  }

  /** Output not yet handed to the widget is dropped; later pushes are ignored. */
  stop(): void {
    this.stopped = true;
    this.queue.length = 0;
  }

  get queued(): number {
    return this.queue.length;
  }

  private send(chunk: FeedChunk): void {
    this.pending += chunk.length;
    this.write(chunk, () => {
      this.pending -= chunk.length;
      while (!this.stopped && this.queue.length > 0 && this.pending < this.limit) {
        this.send(this.queue.shift() as FeedChunk);
      }
    });
  }
}

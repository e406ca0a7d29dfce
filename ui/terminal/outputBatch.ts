// The output events of one bridge batch arrive one listener call each. Decoding each one
// and handing each to the widget costs a call, an allocation and a parse slice per event;
// gathered until the batch is through, they are decoded into one buffer and written once.
// The chunks are raw bytes, so a UTF-8 sequence split across events joins up again here,
// and the widget's own decoder carries one that is split across batches.

interface Base64Target {
  setFromBase64(text: string): { read: number; written: number };
}

const hasSetFromBase64 =
  typeof (Uint8Array.prototype as unknown as Partial<Base64Target>).setFromBase64 === 'function';

/** The most bytes a base64 text can stand for (exact for padded text without spaces). */
function maxDecodedLength(text: string): number {
  let pad = 0;
  if (text.endsWith('==')) pad = 2;
  else if (text.endsWith('=')) pad = 1;
  return Math.max(0, Math.floor((text.length * 3) / 4) - pad);
}

// Writes the bytes of text at the start of target; -1 when it is not base64.
function decodeInto(text: string, target: Uint8Array, native: boolean): number {
  if (native) {
    try {
      const { read, written } = (target as unknown as Base64Target).setFromBase64(text);
      return read === text.length ? written : -1;
    } catch {
      return -1;
    }
  }
  let binary: string;
  try {
    binary = atob(text);
  } catch {
    return -1;
  }
  if (binary.length > target.length) return -1;
  for (let i = 0; i < binary.length; i++) target[i] = binary.charCodeAt(i);
  return binary.length;
}

/**
 * The bytes of the base64 texts, in order, in one buffer. A text that does not decode is
 * left out; the others keep their place. `native` chooses the engine's decoder where it has one;
 * `take` gives the buffer for a length.
 */
export function decodeBase64Batch(
  texts: readonly string[],
  native = hasSetFromBase64,
  take: (length: number) => Uint8Array = (length) => new Uint8Array(length),
): Uint8Array {
  let total = 0;
  for (const text of texts) total += maxDecodedLength(text);
  const out = take(total);
  let offset = 0;
  for (const text of texts) {
    const room = maxDecodedLength(text);
    const written = decodeInto(text, out.subarray(offset, offset + room), native);
    if (written > 0) offset += written;
  }
  return offset === total ? out : out.subarray(0, offset);
}

/**
 * Buffers for decoded batches, each taken back once the widget has parsed all of it. A new
 * buffer for every batch of a flood cost the page far more than its size: every one that a
 * collection caught still waiting in the feed stayed until a full collection, and the page grew
 * by a hundred MB and more between those. Once none is out (the output stopped, or the page
 * keeps up with it), the free ones are let go, so a quiet tab keeps none.
 */
export class BatchBuffers {
  private free: ArrayBuffer[] = [];
  private out = 0;

  constructor(
    private readonly size = 1024 * 1024,
    private readonly keep = 16,
  ) {}

  /**
   * A view of `length` bytes. One longer than a buffer gets an array of its own, and so does
   * one while none is out: the widget keeps up, and a whole buffer for every small batch of
   * steady output would cost the page 1 MiB each, garbage that piles up between collections.
   */
  take(length: number): Uint8Array {
    // none out means none spare either: give() let them go
    const behind = this.out++ > 0;
    if (!behind || length > this.size) return new Uint8Array(length);
    return new Uint8Array(this.free.pop() ?? new ArrayBuffer(this.size), 0, length);
  }

  /** Only once nothing will read `bytes` again: its buffer goes to the next batch. */
  give(bytes: Uint8Array): void {
    this.out--;
    if (this.out === 0) {
      this.free = [];
      return;
    }
    const buffer = bytes.buffer as ArrayBuffer;
    if (buffer.byteLength === this.size && this.free.length < this.keep) this.free.push(buffer);
  }

  get spare(): number {
    return this.free.length;
  }
}

/**
 * Gathers the base64 payloads of one batch and hands their bytes to `sink` once, in a
 * microtask, so after the bridge has called every listener of the batch. Every payload of a
 * gathering gets the same promise, which settles once the sink's answer has: the bridge then
 * holds each batch in flight for as long as the sink holds it (the output feed's back
 * pressure). The engine can run several batches before the microtask, so one gathering can
 * span batches, and each of them must wait, not only the first. The bytes are in a buffer of
 * `buffers`: the sink calls `release` once they have been parsed, and it is used again then.
 */
export class Base64Gather {
  private texts: string[] = [];
  private held: Promise<void> | undefined;
  private stopped = false;

  constructor(
    private readonly sink: (bytes: Uint8Array, release: () => void) => Promise<void> | undefined,
    private readonly schedule: (run: () => void) => void = (run) => queueMicrotask(run),
    private readonly buffers = new BatchBuffers(),
  ) {}

  add(payload: unknown): Promise<void> | undefined {
    if (this.stopped || typeof payload !== 'string') return undefined;
    this.texts.push(payload);
    if (this.texts.length === 1) {
      this.held = new Promise<void>((resolve) => this.schedule(() => resolve(this.flush())));
    }
    return this.held;
  }

  /** What is gathered and not yet handed over is dropped; later payloads are ignored. */
  stop(): void {
    this.stopped = true;
    this.texts = [];
  }

  /** Hands what is gathered over now: for output of the page's own that must come after it. */
  flush(): Promise<void> | undefined {
    const texts = this.texts;
    // the strings go as soon as their bytes are out
    this.texts = [];
    this.held = undefined;
    if (this.stopped || texts.length === 0) return undefined;
    const buffers = this.buffers;
    const bytes = decodeBase64Batch(texts, hasSetFromBase64, (length) => buffers.take(length));
    let released = false;
    const release = () => {
      if (released) return;
      released = true;
      buffers.give(bytes);
    };
    if (bytes.length === 0) {
      release();
      return undefined;
    }
    return this.sink(bytes, release);
  }
}

// The widget parses a write whole before it looks at the clock, so a batch of several
// hundred KiB kept the page from drawing or answering a click for 200 ms. In slices of this
// size it yields about every 12 ms, as it does between small writes.
const WRITE_SLICE_BYTES = 64 * 1024;

/**
 * Hands bytes on in slices of at most `slice` bytes (views, not copies); passes on a hold.
 * `parsed` runs once every slice's own `parsed` has.
 */
export function pushInSlices(
  push: (bytes: Uint8Array, parsed: () => void) => Promise<void> | undefined,
  bytes: Uint8Array,
  parsed: () => void = () => {},
  slice = WRITE_SLICE_BYTES,
): Promise<void> | undefined {
  let left = Math.ceil(bytes.length / slice);
  if (left === 0) parsed();
  const one = () => {
    left -= 1;
    if (left === 0) parsed();
  };
  let held: Promise<void> | undefined;
  for (let at = 0; at < bytes.length; at += slice) held = push(bytes.subarray(at, at + slice), one) ?? held;
  return held;
}

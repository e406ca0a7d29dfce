import { describe, expect, it } from 'vitest';
import { Base64Gather, BatchBuffers, decodeBase64Batch, pushInSlices } from '../../../ui/terminal/outputBatch';

const b64 = (bytes: Uint8Array) => Buffer.from(bytes).toString('base64');
const utf8 = (text: string) => new TextEncoder().encode(text);
// jsdom's engine may lack the native decoder; both paths must agree.
const decoders = [['atob', false]] as [string, boolean][];
if (typeof (Uint8Array.prototype as { setFromBase64?: unknown }).setFromBase64 === 'function') {
  decoders.push(['setFromBase64', true]);
}

describe.each(decoders)('decodeBase64Batch with %s', (_name, native) => {
  const text = 'naïve ✓ 🚀 end';
  const bytes = utf8(text);

  it.each([
    ['a UTF-8 sequence split mid-way', [bytes.subarray(0, 3), bytes.subarray(3, 11), bytes.subarray(11)]],
    ['an empty chunk among the others', [bytes.subarray(0, 5), new Uint8Array(0), bytes.subarray(5)]],
    ['one byte a chunk, every padding length', Array.from(bytes, (_, i) => bytes.subarray(i, i + 1))],
    ['the whole text in one chunk', [bytes]],
  ])('joins the chunks in order: %s', (_case, chunks) => {
    const out = decodeBase64Batch(chunks.map(b64), native);
    expect(new TextDecoder().decode(out)).toBe(text);
  });

  it('leaves out a payload that does not decode and keeps the rest in place', () => {
    const out = decodeBase64Batch([b64(utf8('ab')), '%%% not base64', b64(utf8('cd'))], native);
    expect(new TextDecoder().decode(out)).toBe('abcd');
  });
});

describe('Base64Gather', () => {
  // Microtasks the test runs when it says so.
  function gatherInto(sinkAnswer: () => Promise<void> | undefined = () => undefined) {
    const written: string[] = [];
    const queue: (() => void)[] = [];
    const gather = new Base64Gather(
      (bytes) => {
        written.push(new TextDecoder().decode(bytes));
        return sinkAnswer();
      },
      (run) => queue.push(run),
    );
    const runQueued = () => queue.splice(0).forEach((run) => run());
    return { gather, written, runQueued };
  }

  it('hands a batch over once, and batches in their order', () => {
    const { gather, written, runQueued } = gatherInto();
    gather.add(b64(utf8('one ')));
    gather.add(b64(utf8('two ')));
    runQueued();
    gather.add(b64(utf8('three')));
    runQueued();
    expect(written).toEqual(['one two ', 'three']);
  });

  it('holds every batch of a gathering while the sink holds it', async () => {
    let release: () => void = () => {};
    const room = new Promise<void>((resolve) => (release = resolve));
    const { gather, runQueued } = gatherInto(() => room);
    const held = gather.add(b64(utf8('x')));
    // a later batch that the engine ran before the microtask waits as well
    expect(gather.add(b64(utf8('y')))).toBe(held);
    let settled = false;
    void held!.then(() => (settled = true));
    runQueued();
    await Promise.resolve();
    expect(settled).toBe(false);
    release();
    await held;
    expect(settled).toBe(true);
  });

  it('ignores what is not a string and drops what is gathered once stopped', () => {
    const { gather, written, runQueued } = gatherInto();
    expect(gather.add(42)).toBeUndefined();
    gather.add(b64(utf8('lost')));
    gather.stop();
    runQueued();
    gather.add(b64(utf8('later')));
    runQueued();
    expect(written).toEqual([]);
  });
});

describe('pushInSlices', () => {
  it('hands the bytes on in order in bounded slices and passes on a hold from any of them', () => {
    const bytes = Uint8Array.from({ length: 10 }, (_, i) => i);
    const slices: number[][] = [];
    const hold = Promise.resolve();
    const held = pushInSlices(
      (slice) => {
        slices.push([...slice]);
        return slices.length === 2 ? hold : undefined;
      },
      bytes,
      undefined,
      4,
    );
    expect(slices).toEqual([[0, 1, 2, 3], [4, 5, 6, 7], [8, 9]]);
    expect(held).toBe(hold);
  });

  it('says the bytes are parsed once every slice is, and at once when there are none', () => {
    const waiting: (() => void)[] = [];
    let parsed = 0;
    pushInSlices((_slice, done) => (waiting.push(done), undefined), new Uint8Array(10), () => parsed++, 4);
    waiting[2]();
    waiting[0]();
    expect(parsed).toBe(0);
    waiting[1]();
    expect(parsed).toBe(1);
    pushInSlices(() => undefined, new Uint8Array(0), () => parsed++);
    expect(parsed).toBe(2);
  });
});

describe('Base64Gather with BatchBuffers', () => {
  // Each batch the sink got, with its release; microtasks run at once.
  function pooled(buffers: BatchBuffers) {
    const got: { bytes: Uint8Array; release: () => void }[] = [];
    const gather = new Base64Gather(
      (bytes, release) => {
        got.push({ bytes, release });
        return undefined;
      },
      (run) => run(),
      buffers,
    );
    const text = (bytes: Uint8Array) => new TextDecoder().decode(bytes);
    return { gather, got, text };
  }

  it("gives a batch its own array while none is out, and one behind a parsed one's buffer", () => {
    const { gather, got, text } = pooled(new BatchBuffers(64));
    gather.add(b64(utf8('first')));
    expect(got[0].bytes.buffer.byteLength).toBe(5);
    gather.add(b64(utf8('the second batch, a long one')));
    gather.add(b64(utf8('third')));
    expect(got[1].bytes.buffer.byteLength).toBe(64);
    got[1].release();
    gather.add(b64(utf8('fourth')));
    expect(got[3].bytes.buffer).toBe(got[1].bytes.buffer);
    expect(text(got[3].bytes)).toBe('fourth');
    expect(text(got[2].bytes)).toBe('third');
  });

  it('lets the spare buffers go once none is out, counting a batch that decoded to nothing', () => {
    const buffers = new BatchBuffers(64);
    const { gather, got } = pooled(buffers);
    gather.add(b64(utf8('one')));
    gather.add('%%% not base64');
    expect(got).toHaveLength(1);
    expect(buffers.spare).toBe(1);
    got[0].release();
    expect(buffers.spare).toBe(0);
  });

  it('keeps no array of its own size, and counts a release once', () => {
    const buffers = new BatchBuffers(4);
    const { gather, got, text } = pooled(buffers);
    gather.add(b64(utf8('x')));
    gather.add(b64(utf8('y')));
    gather.add(b64(utf8('longer')));
    expect(got[2].bytes.buffer.byteLength).toBe(6);
    got[2].release();
    got[2].release();
    got[0].release();
    expect(buffers.spare).toBe(0);
    // 'y' is still out, so the widget is behind
    gather.add(b64(utf8('z')));
    expect(got[3].bytes.buffer.byteLength).toBe(4);
    expect(text(got[1].bytes)).toBe('y');
  });
});

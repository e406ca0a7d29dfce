import { describe, expect, it } from 'vitest';
import { OutputFeed, type FeedChunk } from '../../../ui/terminal/outputFeed';

// A widget that parses only when the test says so.
function slowWidget() {
  const written: FeedChunk[] = [];
  const waiting: (() => void)[] = [];
  const write = (chunk: FeedChunk, done: () => void) => {
    written.push(chunk);
    waiting.push(done);
  };
  const parseOne = () => waiting.shift()?.();
  return { written, waiting, write, parseOne };
}

const bytes = (n: number, fill: number) => new Uint8Array(n).fill(fill);

describe('OutputFeed', () => {
  it('holds output back while the widget is behind and hands it over in order', () => {
    const widget = slowWidget();
    const feed = new OutputFeed(widget.write, 10);
    feed.push(bytes(6, 1));
    feed.push(bytes(6, 2));
    feed.push('marker');
    feed.push(bytes(3, 3));
    // 6 + 6 passes the limit: the rest waits.
    expect(widget.written.map((c) => c[0])).toEqual([1, 2]);
    expect(feed.queued).toBe(2);
    widget.parseOne();
    widget.parseOne();
    while (widget.waiting.length > 0) widget.parseOne();
    expect(widget.written.map((c) => (typeof c === 'string' ? c : c[0]))).toEqual([1, 2, 'marker', 3]);
    expect(feed.queued).toBe(0);
  });

  it('never has more than the limit and one chunk waiting in the widget', () => {
    const widget = slowWidget();
    const feed = new OutputFeed(widget.write, 100);
    for (let i = 0; i < 1000; i++) feed.push(bytes(30, i % 256));
    let delivered = 0;
    while (widget.waiting.length > 0) {
      const inWidget = widget.written.length - delivered;
      expect(inWidget * 30).toBeLessThan(100 + 30);
      widget.parseOne();
      delivered++;
    }
    expect(widget.written).toHaveLength(1000);
    expect(widget.written.map((c) => c[0])).toEqual(Array.from({ length: 1000 }, (_, i) => i % 256));
  });

  it('drops what is left once stopped', () => {
    const widget = slowWidget();
    const feed = new OutputFeed(widget.write, 4);
    feed.push(bytes(4, 1));
    feed.push(bytes(4, 2));
    feed.stop();
    widget.parseOne();
    feed.push(bytes(4, 3));
    expect(widget.written).toHaveLength(1);
  });

  it('asks for a pause once the backlog passes the limit and gives it back when the widget catches up', async () => {
    const widget = slowWidget();
    const feed = new OutputFeed(widget.write, 10);
    expect(feed.push(bytes(10, 1))).toBeUndefined(); // straight to the widget
    expect(feed.push(bytes(6, 2))).toBeUndefined(); // kept: 6 of 10
    const pause = feed.push(bytes(6, 3)); // kept: 12 of 10
    expect(pause).toBeInstanceOf(Promise);
    let settled = false;
    void pause?.then(() => (settled = true));
    await Promise.resolve();
    expect(settled).toBe(false);
    widget.parseOne(); // both kept chunks go to the widget
    await Promise.resolve();
    expect(settled).toBe(true);
    expect(widget.written.map((c) => c[0])).toEqual([1, 2, 3]);
  });

  it('settles a pause when it is stopped', async () => {
    const widget = slowWidget();
    const feed = new OutputFeed(widget.write, 4);
    feed.push(bytes(4, 1));
    const pause = feed.push(bytes(8, 2));
    expect(pause).toBeInstanceOf(Promise);
    feed.stop();
    await expect(pause).resolves.toBeUndefined();
  });

  it('says when each chunk is parsed, a queued one too, and never for one dropped by stop()', () => {
    const widget = slowWidget();
    const feed = new OutputFeed(widget.write, 4);
    const parsed: number[] = [];
    // the second and third wait in the queue until the first is parsed
    feed.push(bytes(5, 1), () => parsed.push(1));
    feed.push(bytes(2, 2), () => parsed.push(2));
    feed.push(bytes(3, 3), () => parsed.push(3));
    expect(parsed).toEqual([]);
    widget.parseOne();
    expect(parsed).toEqual([1]);
    feed.push(bytes(9, 4), () => parsed.push(4));
    feed.stop();
    while (widget.waiting.length > 0) widget.parseOne();
    expect(parsed).toEqual([1, 2, 3]);
  });
});

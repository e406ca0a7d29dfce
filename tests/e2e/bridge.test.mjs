import assert from 'node:assert/strict';
import { emitAndCollect, invoke } from './harness.mjs';

export const tests = [
  {
    name: 'an unknown command is rejected with a plain string',
    async run({ driver }) {
      assert.deepEqual(await invoke(driver, 'nope'), { ok: false, error: 'Command nope not found', type: 'string' });
      // Exact match: neither case nor a trailing blank is forgiven.
      const near = await invoke(driver, 'Test_echo');
      assert.equal(near.error, 'Command Test_echo not found');
    },
  },
  {
    name: 'a command answers with its JSON result, and argument errors are strings',
    async run({ driver }) {
      assert.deepEqual(await invoke(driver, 'test_echo', { value: 'héllo ✓' }), { ok: true, value: 'héllo ✓' });
      assert.deepEqual(await invoke(driver, 'test_echo', {}), { ok: true, value: null });
      const bad = await invoke(driver, 'test_emit_events', { event: 'x', count: -1 });
      assert.equal(bad.type, 'string');
      assert.match(bad.error, /^invalid args `count` for command `test_emit_events`: /);
    },
  },
  {
    name: 'emitted events arrive in order, none merged or dropped, before the answer',
    async run({ driver }) {
      // 2,000 events of 4 KiB: more than the bytes allowed in flight, so the producer
      // has to wait for the page on the way.
      const result = await emitAndCollect(driver, 'test-order-1', 2000, 4096);
      assert.equal(result.error, undefined);
      assert.equal(result.answer, 2000);
      assert.equal(result.seen.length, 2000);
      assert.ok(result.seen.every((seq, i) => seq === i), 'events out of order');
      assert.equal(result.bytes, 2000 * 4096);
    },
  },
  {
    name: 'an invalid event name fails the emission',
    async run({ driver }) {
      const result = await emitAndCollect(driver, 'bad name!', 1, 1);
      assert.equal(result.error, 'Event name must include only alphanumeric characters, `-`, `/`, `:` and `_`.');
      assert.deepEqual(result.seen, []);
    },
  },
];

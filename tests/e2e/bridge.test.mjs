import assert from 'node:assert/strict';
import { emitAndCollect, invoke, sleep } from './harness.mjs';

// Starts the calls one after another without waiting for answers, as the terminal sends
// keystrokes; each answer as { ok, value } or { ok: false, error }, in call order.
function invokeWithoutWaiting(driver, calls) {
  return driver.executeAsyncScript(
    `const [calls, done] = arguments;
     Promise.all(calls.map(([cmd, args]) => window.__tarnowickInvoke(cmd, args).then(
       (value) => ({ ok: true, value }),
       (error) => ({ ok: false, error }))))
       .then(done);`,
    calls,
  );
}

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
      // The answer travels inside the JSON text of a batch: escapes and text beyond ASCII
      // come back as they went.
      for (const value of ['héllo ✓', 'quote " backslash \\ line\nbreak\ttab', '\u2028\u2029 🚀', 'nul \u0000 end']) {
        assert.deepEqual(await invoke(driver, 'test_echo', { value }), { ok: true, value });
      }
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
  {
    name: 'a listener that returns a pending promise holds the producer back until it settles, or the page goes',
    async run({ driver }) {
      // Every event's promise is held until the release: about 8 MiB may be in flight, not
      // the 16 MiB asked for, and the command cannot answer.
      await driver.executeScript(
        `const state = (window.__held = { seen: 0, answer: null });
         let release;
         state.release = () => release();
         const held = new Promise((resolve) => (release = resolve));
         window.__tarnowickListen('test-held', () => { state.seen++; return held; }).then(() =>
           window.__tarnowickInvoke('test_emit_events', { event: 'test-held', count: 4000, size: 4096 })
             .then((answer) => (state.answer = answer)));`,
      );
      await sleep(1500);
      const stalled = await driver.executeScript('return { seen: window.__held.seen, answer: window.__held.answer };');
      assert.equal(stalled.answer, null);
      assert.ok(stalled.seen > 0 && stalled.seen * 4096 < 10 * 1024 * 1024, `${stalled.seen} events got through`);
      await driver.executeScript('window.__held.release();');
      await driver.wait(async () => (await driver.executeScript('return window.__held.answer;')) === 4000, 15000);
      assert.equal(await driver.executeScript('return window.__held.seen;'), 4000);

      // Held again, then the page is replaced: its promise never settles, yet the producers
      // of the new page are not held.
      await driver.executeScript(
        `window.__tarnowickListen('test-gone', () => new Promise(() => {})).then(() =>
           window.__tarnowickInvoke('test_emit_events', { event: 'test-gone', count: 4000, size: 4096 }));`,
      );
      await sleep(1000);
      await driver.navigate().refresh();
      await driver.wait(async () => driver.executeScript('return typeof window.__tarnowickInvoke === "function";'), 15000);
      const after = await emitAndCollect(driver, 'test-after', 3000, 4096);
      assert.equal(after.answer, 3000);
    },
  },
  {
    name: 'a 10 MB write and the small writes around it reach their tab in call order',
    async run({ driver }) {
      const paste = `paste:${'p'.repeat(10 * 1024 * 1024)}`;
      const calls = [];
      const expected = { 'tab-a': [], 'tab-b': [] };
      const write = (tabId, data) => {
        calls.push(['test_lane_write', { tabId, data }]);
        expected[tabId].push(`${data.slice(0, data.indexOf(':'))}:${data.length}`);
      };
      for (let i = 0; i < 200; i++) {
        if (i === 20) write('tab-a', paste);
        write('tab-a', `a${i}:`);
        write('tab-b', `b${i}:`);
      }
      const answers = await invokeWithoutWaiting(driver, calls);
      assert.deepEqual(answers.filter((a) => !a.ok), []);
      for (const tabId of ['tab-a', 'tab-b']) {
        const log = await invoke(driver, 'test_lane_log', { tabId });
        assert.deepEqual(log, { ok: true, value: expected[tabId] }, tabId);
      }
    },
  },
];

// Measures the AI chat panel through the real window, by hand (not part of any suite):
//   node bench/ui/ai_chat_bench.mjs [--chunks 2000] [--delay-ms 2] [--history 20] [--keys 40]
// Against the loopback chat server and a real sshd (the panel lives beside a terminal tab):
// 1. after a history of answered questions, one long answer streamed in many chunks: the time
//    until it shows in full, the frame gaps while it streams beside those with nothing going
//    on, and whether any older bubble's DOM changed meanwhile;
// 2. typing into the prompt: keydown to the painted frame that shows the key, with nothing
//    streaming and while a second long answer streams; the ratios of the two.
// Needs root (the test sshd) and build/tarnowick-automation.

import { By, until } from 'selenium-webdriver';
import { sleep } from '../../tests/e2e/harness.mjs';
import { withOpenTab } from '../../tests/e2e/terminal.test.mjs';
import { ask, configureAi, FINAL_ANSWER, openAiTool } from '../../tests/e2e/ai.test.mjs';
import { startChatServer } from '../../tests/fixtures/chat_server.mjs';
import { numberOption, percentile, runBench, withBenchWindow } from './window.mjs';

const option = numberOption;
const CHUNKS = option('chunks', 2000);
const DELAY_MS = option('delay-ms', 2);
const HISTORY = option('history', 20);
const KEYS = option('keys', 40);

// Markdown as answers have it: paragraphs, a list, inline code and a fenced block now and then.
function answerChunks(count) {
  const out = [];
  for (let i = 0; i < count; i++) {
    if (i % 200 === 199) out.push('\n\n```bash\nls -la /var/log | grep -v old\n```\n\n');
    else if (i % 50 === 49) out.push('\n\n- item with `code`\n- another item\n\n');
    else out.push(`word${i} `);
  }
  return out;
}

const summary = (values) =>
  `median ${percentile(values, 50).toFixed(1)} ms, p95 ${percentile(values, 95).toFixed(1)} ms, max ${Math.max(...values).toFixed(1)} ms (n=${values.length})`;

// In the page: per key, keydown to the first animation frame after its input event.
const INSTALL_KEY_PROBE = `
  const area = document.querySelector('textarea[aria-label="AI chat message input"]');
  window.__keys = [];
  let down = null;
  area.addEventListener('keydown', () => { down = performance.now(); }, true);
  area.addEventListener('input', () => {
    const start = down;
    if (start === null) return;
    down = null;
    requestAnimationFrame(() => requestAnimationFrame(() => window.__keys.push(performance.now() - start)));
  });`;

async function typeKeys(driver, input) {
  await driver.executeScript('window.__keys = [];');
  for (let i = 0; i < KEYS; i++) {
    await input.sendKeys('x');
    await sleep(40);
  }
  await sleep(200);
  const latencies = await driver.executeScript('return window.__keys;');
  await driver.executeScript(
    `const area = document.querySelector('textarea[aria-label="AI chat message input"]');
     const set = Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, 'value').set;
     set.call(area, ''); area.dispatchEvent(new Event('input', { bubbles: true }));`,
  );
  return latencies;
}

// In the page: the gaps between animation frames, from start until stop.
const START_FRAMES = `
  const watch = { frames: [], last: performance.now(), on: true };
  window.__frames = watch;
  const tick = (now) => {
    watch.frames.push(now - watch.last);
    watch.last = now;
    if (watch.on) requestAnimationFrame(tick);
  };
  requestAnimationFrame(tick);`;
const STOP_FRAMES = 'window.__frames.on = false; return window.__frames.frames.slice(1);';

// In the page: counts DOM changes inside the bubbles shown so far.
const WATCH_OLDER = `
  const observer = new MutationObserver((records) => { window.__older.count += records.length; });
  window.__older = { count: 0, observer };
  for (const bubble of document.querySelectorAll('[role="log"] .ai-bubble'))
    observer.observe(bubble, { childList: true, subtree: true, characterData: true, attributes: true });`;

const answersShown = (driver) => driver.executeScript('return document.querySelectorAll(arguments[0]).length;', FINAL_ANSWER);

// One long answer: frames, changes to older bubbles and (when typing) key latencies while it streams.
async function longAnswer(driver, server, input, typing) {
  const before = await answersShown(driver);
  server.script({ kind: 'stream', chunks: answerChunks(CHUNKS), delayMs: DELAY_MS });
  await driver.executeScript(WATCH_OLDER);
  await driver.executeScript(START_FRAMES);
  const started = Date.now();
  await ask(driver, `the long one ${typing ? 'typed over' : 'alone'}`);
  await driver.wait(until.elementLocated(By.css('.ai-bubble--streaming')), 20000, 'the long answer did not stream');
  const keys = typing ? await typeKeys(driver, input) : [];
  await driver.wait(async () => (await answersShown(driver)) > before, 300000, 'the long answer never ended');
  const ms = Date.now() - started;
  const frames = await driver.executeScript(STOP_FRAMES);
  const mutations = await driver.executeScript('window.__older.observer.disconnect(); return window.__older.count;');
  const text = await driver.executeScript(
    'const b = document.querySelectorAll(arguments[0]); return b[b.length - 1].textContent;',
    FINAL_ANSWER,
  );
  return { frames, keys, mutations, ms, complete: text.includes(`word${CHUNKS - 2}`) };
}

const ratio = (a, b, p) => (percentile(a, p) / percentile(b, p)).toFixed(2);

async function bench({ driver }, server) {
  await driver.manage().setTimeouts({ script: 600000 });
  await withOpenTab(driver, 'bench', async () => {
    await configureAi(driver, server);
    const input = await openAiTool(driver);
    await driver.executeScript(INSTALL_KEY_PROBE);

    // the history: short Markdown answers
    for (let i = 0; i < HISTORY; i++) {
      server.script({ kind: 'stream', chunks: [`Answer ${i}: use \`cmd${i}\`.\n\n`, '- one\n- two\n\n```sh\necho ok\n```\n'] });
      await ask(driver, `question ${i}`);
      await driver.wait(async () => (await answersShown(driver)) === i + 1, 20000);
    }
    console.log(`history: ${HISTORY} answered questions`);

    await driver.executeScript(START_FRAMES);
    await sleep(2000);
    const idleFrames = await driver.executeScript(STOP_FRAMES);
    const idleKeys = await typeKeys(driver, input);
    console.log(`nothing streaming: frame gaps ${summary(idleFrames)}`);
    console.log(`nothing streaming: typing ${summary(idleKeys)}`);

    const alone = await longAnswer(driver, server, input, false);
    const typed = await longAnswer(driver, server, input, true);
    console.log(`long answer: ${CHUNKS} chunks ${DELAY_MS} ms apart, shown in full after ${alone.ms} ms (complete: ${alone.complete})`);
    console.log(`streaming: frame gaps ${summary(alone.frames)}`);
    console.log(`streaming: DOM changes inside the ${HISTORY * 2} older bubbles: ${alone.mutations}`);
    console.log(`streaming and typing: typing ${summary(typed.keys)} (complete: ${typed.complete})`);
    console.log(
      `ratios streaming/idle: frame gaps median ${ratio(alone.frames, idleFrames, 50)}, p95 ${ratio(alone.frames, idleFrames, 95)}; ` +
        `typing median ${ratio(typed.keys, idleKeys, 50)}, p95 ${ratio(typed.keys, idleKeys, 95)}`,
    );
  });
}

runBench(async () => {
  const server = await startChatServer();
  try {
    await withBenchWindow((window) => bench(window, server));
  } finally {
    await server.close();
  }
});

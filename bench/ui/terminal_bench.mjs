// Measures the terminal view through the real window, by hand (not part of any suite):
//   node bench/ui/terminal_bench.mjs [--mib 64] [--rounds 3] [--click-rounds 1] [--click-every-ms 150]
//        [--settle-secs 60] [--memory-secs 180] [--keys 40] [--profile 1]
// 1. output throughput: a base64 stream of random bytes until its end marker is on screen,
//    alternating in each round with its two limits: the widget's ceiling under the same
//    display (the same stream made inside a bare web view with the same widget of the same
//    columns, rows and font and nothing else, bench/shell/bare_terminal.html, painted as the
//    engine does by default and, where there is no GPU, also as ours is, without compositing:
//    the faster of the two) and the back end's own rate through the PTY with
//    the same stream from the same sshd, no page (build/bench/ssh/ssh_terminal_bench
//    --peer-port); the medians, ours against the lower of the two and against the ceiling,
//    and the CPU time of the page process's main thread per flood, ours and the ceiling's;
//    then floods with real clicks on the active tab's title at intervals: the time from the
//    click's dispatch to its handler and to the next frame after it; the page process's
//    highest PSS over all these floods, against its own when idle;
// 2. memory: the RSS of WebKitWebProcess and of the app during steady output right after a
//    flood, then the bare view's page process under the same stream and output;
// 3. keystroke echo: the time from a real key's keydown to the echoed row in the page.
// Needs root (the test sshd) and build/tarnowick-automation.

import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { By, Key } from 'selenium-webdriver';
import { ROOT, invoke, sleep, stopTree } from '../../tests/e2e/harness.mjs';
import { Sshd } from '../../tests/e2e/sshd_helpers.mjs';
import {
  numberOption, openTabOn, percentile, processNamed, pssByProgram, pssMiB, pssOfMiB, runBench, setUpAndUnlock,
  withBenchWindow,
} from './window.mjs';

const option = numberOption;
const MIB = option('mib', 64);
const ROUNDS = option('rounds', 3);
const MEMORY_SECS = option('memory-secs', 180);
const SETTLE_SECS = option('settle-secs', 60);
const KEYS = option('keys', 40);
const CLICK_ROUNDS = option('click-rounds', 1);
const CLICK_EVERY_MS = option('click-every-ms', 150);
// --profile 1: a second listener on the tab's output counts events and batches and times
// both decoders on a sample of the payloads, and the frame gaps show how long the main
// thread was busy at a stretch. It costs a little itself, so its run is not a figure.
const PROFILE = option('profile', 0) === 1;
const PASSWORD = 'bench master password 1';

// The highest PSS of one process while the floods run, read every 250 ms.
function peakSampler(pid) {
  let peak = 0;
  const take = () => {
    try {
      peak = Math.max(peak, pssOfMiB(pid));
    } catch {
      // gone
    }
  };
  const timer = setInterval(take, 250);
  return { stop: () => (clearInterval(timer), take(), peak) };
}

const byProgram = (by) =>
  Object.entries(by)
    .map(([name, mib]) => `${name} ${mib.toFixed(0)}`)
    .join(', ');

function rssKiB(pid) {
  const status = fs.readFileSync(`/proc/${pid}/status`, 'utf8');
  return Number(/VmRSS:\s+(\d+)/.exec(status)[1]);
}

const b64 = (text) => Buffer.from(text, 'utf8').toString('base64');

const BARE = path.join(ROOT, 'build', 'bench', 'shell', 'shell_bare_terminal_bench');
const BARE_PAGE = path.join(ROOT, 'bench', 'shell', 'bare_terminal.html');
const BACK_END = path.join(ROOT, 'build', 'bench', 'ssh', 'ssh_terminal_bench');

// CPU seconds of a process's main thread (its thread of the same id) so far.
function mainThreadCpu(pid) {
  const fields = fs.readFileSync(`/proc/${pid}/task/${pid}/stat`, 'utf8').split(') ')[1].split(' ');
  return (Number(fields[11]) + Number(fields[12])) / 100;
}

// Runs a helper program that prints its result as the last line of JSON on its stdout.
// onLine sees each line before, with the child's pid.
function runForJson(what, program, args, env, onLine = () => {}, limitMs = 200000) {
  return new Promise((resolve, reject) => {
    const child = spawn(program, args, { env, stdio: ['ignore', 'pipe', 'inherit'] });
    let out = '';
    let seen = 0;
    child.stdout.on('data', (d) => {
      out += d;
      for (let end = out.indexOf('\n', seen); end >= 0; end = out.indexOf('\n', seen)) {
        onLine(out.slice(seen, end), child.pid);
        seen = end + 1;
      }
    });
    const timer = setTimeout(() => {
      stopTree(child.pid);
      reject(new Error(`${what} took too long`));
    }, limitMs);
    child.on('exit', (code) => {
      clearTimeout(timer);
      if (code !== 0) reject(new Error(`${what} exited with ${code}`));
      else resolve(JSON.parse(out.trim().split('\n').pop()));
    });
  });
}

// One run of the ceiling on the bench's display, with our terminal's size: { ms, bytes, frames,
// cols, rows, cpu }. cpu: the page process's main thread from the clock's start, read every
// 50 ms until the process goes (so up to 50 ms short). flags: more of the program's options.
async function runBare(env, size, flags = []) {
  let web;
  let started;
  let last;
  const poll = setInterval(() => {
    try {
      if (web !== undefined) last = mainThreadCpu(web);
    } catch {
      // gone with its program
    }
  }, 50);
  try {
    const result = await runForJson(
      'the bare terminal', BARE, [BARE_PAGE, String(MIB), `${size.cols}x${size.rows}`, ...flags], env,
      (line, pid) => {
        if (line !== 'start') return;
        web = processNamed(pid, 'WebKitWebProcess');
        started = last = mainThreadCpu(web);
      },
    );
    if (started === undefined) throw new Error('the bare terminal never said when its clock started');
    return { ...result, cpu: last - started };
  } finally {
    clearInterval(poll);
  }
}

// One run of the back end alone, through the PTY of the same sshd: { bytes, seconds, mbps }.
const runBackEnd = (env, sshd) =>
  runForJson('the back end alone', BACK_END, ['--peer-port', String(sshd.port), '--size', `${MIB}M`, '--runs', '1'], {
    ...env,
    TARNOWICK_BENCH_SSH_PASSWORD: sshd.password,
  });

// The bare view also paints as ours does where the app does not composite (src/shell: only
// where a GPU's driver is there); the two ways differ in speed and in what the main thread pays.
const PAINTED_AS_OURS = (() => {
  try {
    return !fs.readdirSync('/dev/dri').some((name) => name.startsWith('renderD'));
  } catch {
    return true;
  }
})();

// The bare view's memory phase (see bench/shell/bare_terminal.cpp --steady): the same stream,
// then the same steady output for MEMORY_SECS, its page process's RSS every 10 s.
async function runBareSteady(env, size) {
  const samples = [];
  let web;
  let started;
  let timer;
  const take = () => {
    try {
      samples.push({ s: (Date.now() - started) / 1000, web: rssKiB(web) });
    } catch {
      // gone with its program
    }
  };
  const args = [BARE_PAGE, String(MIB), `${size.cols}x${size.rows}`, '--steady', String(MEMORY_SECS)];
  if (PAINTED_AS_OURS) args.push('--no-compositing');
  try {
    await runForJson('the bare terminal, steady output', BARE, args, env, (line, pid) => {
      if (line !== 'steady') return;
      web = processNamed(pid, 'WebKitWebProcess');
      started = Date.now();
      take();
      timer = setInterval(take, 10000);
    }, (MEMORY_SECS + 200) * 1000);
  } finally {
    clearInterval(timer);
  }
  if (started === undefined) throw new Error('the bare terminal never said when its steady output started');
  return samples;
}

// A memory phase in figures: the RSS at its start, its highest and its last, and how fast it
// grew over the phase's second half (least squares), once the flood's own garbage is gone.
function steadySummary(samples) {
  const points = samples.map((x) => ({ s: x.s, mib: x.web / 1024 }));
  const late = points.slice(Math.floor(points.length / 2));
  if (late.length < 2) return 'too few samples';
  const meanS = late.reduce((a, x) => a + x.s, 0) / late.length;
  const meanM = late.reduce((a, x) => a + x.mib, 0) / late.length;
  let num = 0;
  let den = 0;
  for (const x of late) {
    num += (x.s - meanS) * (x.mib - meanM);
    den += (x.s - meanS) ** 2;
  }
  const mib = points.map((x) => x.mib);
  return `start ${mib[0].toFixed(0)}, highest ${Math.max(...mib).toFixed(0)}, last ${mib.at(-1).toFixed(0)} MiB; ` +
    `growth over the second half ${((num / den) * 60).toFixed(1)} MiB/min`;
}

const median = (values) => percentile(values, 50);
const spreadMs = (values) =>
  values.length === 0
    ? 'none'
    : `median ${percentile(values, 50).toFixed(1)} ms, p95 ${percentile(values, 95).toFixed(1)} ms, ` +
      `max ${Math.max(...values).toFixed(1)} ms`;
const spread = (values) => `${median(values).toFixed(1)} [${Math.min(...values).toFixed(1)}..${Math.max(...values).toFixed(1)}]`;

// Page-side counters for one flood; installed through the automation bridge only.
async function startProfile(driver, tabId) {
  await driver.executeAsyncScript(
    `const [tabId, done] = arguments;
     const p = { events: 0, batches: 0, chars: 0, maxPerBatch: 0, inBatch: 0,
                 sampled: 0, atobMs: 0, fromMs: 0, parseMs: 0, gaps: [] };
     const atobDecode = (t) => { const b = atob(t); const u = new Uint8Array(b.length);
       for (let i = 0; i < b.length; i++) u[i] = b.charCodeAt(i); return u; };
     const sample = [];
     window.__tarnowickListen('ssh-data-' + tabId, ({ payload }) => {
       p.events++; p.chars += payload.length; p.inBatch++;
       if (p.inBatch === 1) queueMicrotask(() => {
         p.batches++; p.maxPerBatch = Math.max(p.maxPerBatch, p.inBatch); p.inBatch = 0;
       });
       if (p.events % 50 === 0) sample.push(payload);
     });
     let last = performance.now();
     const frame = () => { const now = performance.now(); p.gaps.push(now - last); last = now;
       if (!p.stopped) requestAnimationFrame(frame); };
     requestAnimationFrame(frame);
     p.report = () => {
       p.stopped = true;
       let t = performance.now(); for (const s of sample) atobDecode(s); p.atobMs = performance.now() - t;
       if (Uint8Array.fromBase64) { t = performance.now(); for (const s of sample) Uint8Array.fromBase64(s);
         p.fromMs = performance.now() - t; } else p.fromMs = null;
       const text = JSON.stringify(sample.map((s) => [1, 'ssh-data-' + tabId, s]));
       t = performance.now(); JSON.parse(text); p.parseMs = performance.now() - t;
       const sampleMB = sample.reduce((n, s) => n + s.length, 0) / 1e6;
       const gaps = p.gaps.sort((a, b) => a - b);
       return { events: p.events, batches: p.batches, eventsPerBatch: +(p.events / p.batches).toFixed(1),
         maxEventsPerBatch: p.maxPerBatch, charsPerEvent: Math.round(p.chars / p.events),
         atobLoopMsPerMB: +(p.atobMs / sampleMB).toFixed(2),
         fromBase64MsPerMB: p.fromMs === null ? null : +(p.fromMs / sampleMB).toFixed(2),
         jsonParseMsPerMB: +(p.parseMs / sampleMB).toFixed(2),
         frames: gaps.length, frameGapP50: +gaps[Math.floor(gaps.length / 2)].toFixed(1),
         frameGapP95: +gaps[Math.floor(gaps.length * 0.95)].toFixed(1), frameGapMax: +gaps.at(-1).toFixed(1) };
     };
     window.__profile = p;
     done();`,
    tabId,
  );
}

async function bench({ driver, driverProcess, env }, sshd) {
  await driver.manage().setTimeouts({ script: 900000 });
  const session = await setUpAndUnlock(driver, sshd, PASSWORD);
  const tabId = await openTabOn(driver, session);
  const input = await driver.findElement(By.css('textarea.xterm-helper-textarea'));
  const app = processNamed(driverProcess.pid, 'tarnowick-automation');
  const web = processNamed(driverProcess.pid, 'WebKitWebProcess');
  console.log(`app pid ${app}, WebKitWebProcess pid ${web}`);
  const idlePss = pssMiB(app);
  const idleBy = pssByProgram(app);
  console.log(`PSS of the app and its WebKit processes, one tab idle: ${idlePss.toFixed(0)} MiB (${byProgram(idleBy)})`);
  const webIdle = pssOfMiB(web);
  const webPeak = peakSampler(web);

  // Waits in the page, from the moment the command is sent, until the marker is a row.
  const runUntilMarker = (command, marker) =>
    driver.executeAsyncScript(
      `const [tabId, data, marker, done] = arguments;
       const rows = () => document.querySelector('.xterm-rows');
       const start = performance.now();
       let frames = 0;
       const look = () => {
         frames++;
         const texts = [...rows().children].map((r) => r.textContent.trimEnd());
         if (texts.includes(marker)) {
           done({ ms: performance.now() - start, frames });
           return;
         }
         // a stalled stream: give up after 120 s and show where the screen stopped
         if (performance.now() - start > 120000) {
           done({ ms: null, frames, rows: texts.filter((t) => t !== '').slice(-3) });
           return;
         }
         requestAnimationFrame(look);
       };
       window.__tarnowickInvoke('ssh_write', { tabId, data }).then(() => requestAnimationFrame(look));`,
      tabId,
      b64(`${command}\r`),
      marker,
    );

  if (PROFILE) await startProfile(driver, tabId);

  // 1. throughput, ours and the ceiling in turn
  const base64Bytes = Math.ceil((MIB * 1048576) / 3) * 4;
  const lines = Math.ceil(base64Bytes / 76);
  const streamBytes = base64Bytes + lines * 2; // CR LF from the pty
  const warm = await runUntilMarker("echo warm''up", 'warmup');
  console.log(`round trip of a short command: ${warm.ms.toFixed(0)} ms`);
  // The ceiling gets the same size: in a terminal narrower than the stream's lines, each
  // line takes two rows, which costs the widget about twice as much.
  await invoke(driver, 'ssh_write', { tabId, data: b64("stty size | sed 's/^/term''size /'\r") });
  let size;
  await driver.wait(async () => {
    const line = await driver.executeScript(
      `return [...document.querySelectorAll('.xterm-rows > div')].map((r) => r.textContent.trimEnd())
         .find((t) => /^termsize \\d+ \\d+$/.test(t)) ?? null;`,
    );
    if (line !== null) size = { rows: Number(line.split(' ')[1]), cols: Number(line.split(' ')[2]) };
    return line !== null;
  }, 10000);
  const geometry = `${size.cols}x${size.rows}`;
  const ours = [];
  const ceiling = [];
  const bareDefault = [];
  const backEnd = [];
  const oursCpu = [];
  const bareCpu = [];
  const likeOurs = [];
  const likeOursCpu = [];
  for (let round = 1; round <= ROUNDS; round++) {
    // The marker holds '-', which base64 never does, so the random data cannot end the run.
    const marker = `end-of-stream-${round}`;
    const cpuBefore = mainThreadCpu(web);
    const run = await runUntilMarker(`head -c ${MIB}M /dev/urandom | base64; echo end''-of-stream-${round}`, marker);
    oursCpu.push(mainThreadCpu(web) - cpuBefore);
    if (run.ms === null) {
      console.log(`round ${round}: STALLED, the end marker never showed in 120 s (${run.frames} frames); last rows:`);
      console.log(run.rows.join('\n'));
      throw new Error('output stalled');
    }
    ours.push(streamBytes / 1e6 / (run.ms / 1000));
    const bare = await runBare(env, size);
    if (bare.ms === null) throw new Error('the bare terminal never showed its end marker');
    bareDefault.push(bare.bytes / 1e6 / (bare.ms / 1000));
    bareCpu.push(bare.cpu);
    const like = PAINTED_AS_OURS ? await runBare(env, size, ['--no-compositing']) : null;
    if (like) {
      if (like.ms === null) throw new Error('the bare terminal painted as ours never showed its end marker');
      likeOurs.push(like.bytes / 1e6 / (like.ms / 1000));
      likeOursCpu.push(like.cpu);
    }
    // the widget's ceiling in this engine: the faster of its two ways of being painted
    ceiling.push(Math.max(bareDefault.at(-1), like ? likeOurs.at(-1) : 0));
    const alone = await runBackEnd(env, sshd);
    if (alone.bytes !== streamBytes) throw new Error(`the back end alone carried ${alone.bytes} bytes, not ${streamBytes}`);
    backEnd.push(alone.mbps);
    console.log(
      `round ${round}: ours ${(run.ms / 1000).toFixed(1)} s = ${ours.at(-1).toFixed(1)} MB/s (${run.frames} frames, ` +
        `${geometry}, page main thread ${oursCpu.at(-1).toFixed(2)} CPU s); bare view ${(bare.ms / 1000).toFixed(1)} s = ` +
        `${bareDefault.at(-1).toFixed(1)} MB/s (${bare.frames} frames, ${bare.cols}x${bare.rows}, page main thread ` +
        `${bare.cpu.toFixed(2)} CPU s); ` +
        (like ? `bare view painted as ours ${likeOurs.at(-1).toFixed(1)} MB/s (page main thread ${like.cpu.toFixed(2)} CPU s); ` : '') +
        `back end alone ${alone.seconds.toFixed(1)} s = ${alone.mbps.toFixed(1)} MB/s`,
    );
  }
  const lower = Math.min(median(ceiling), median(backEnd));
  console.log(
    `throughput: ${MIB} MiB random as base64 (${(streamBytes / 1e6).toFixed(1)} MB, ${lines} lines), ` +
      `median [min..max] of ${ROUNDS}: ours ${spread(ours)} MB/s, the widget's ceiling (the bare view, the faster of ` +
      `its paintings) ${spread(ceiling)} MB/s, back end alone through the PTY ${spread(backEnd)} MB/s; ours/lower of ` +
      `the two ${(median(ours) / lower).toFixed(2)} (goal >= 0.9), ours/ceiling ${(median(ours) / median(ceiling)).toFixed(2)}, ` +
      `ours/back end ${(median(ours) / median(backEnd)).toFixed(2)}`,
  );
  // CPU time is less at the mercy of the other work on the machine than the wall clock
  console.log(
    `page main thread per flood, CPU s: ours ${spread(oursCpu)}, bare view painted as by default ${spread(bareCpu)}, ` +
      `ours/that ${(median(oursCpu) / median(bareCpu)).toFixed(2)}`,
  );
  if (PAINTED_AS_OURS) {
    console.log(
      `painted without compositing, as ours here: bare view ${spread(likeOurs)} MB/s, page main thread ` +
        `${spread(likeOursCpu)} CPU s; ours/that ${(median(ours) / median(likeOurs)).toFixed(2)}, CPU ours/that ` +
        `${(median(oursCpu) / median(likeOursCpu)).toFixed(2)}`,
    );
  }

  // clicks during a flood, in rounds of their own so that they do not touch the figures above
  const clicks = { handler: [], frame: [], perform: [] };
  const tabTitle = await driver.findElement(By.css('.tab--active .tab-name'));
  await driver.executeScript(
    `window.__clicks = [];
     document.addEventListener('click', (e) => {
       const handled = performance.now();
       requestAnimationFrame(() => window.__clicks.push({ at: e.timeStamp, handled, frame: performance.now() }));
     }, true);`,
  );
  const click = async () => {
    const t = performance.now();
    await driver.actions({ async: true }).click(tabTitle).perform();
    clicks.perform.push(performance.now() - t);
    await sleep(CLICK_EVERY_MS);
  };
  // the last click may still wait for its frame
  const takeClicks = () =>
    sleep(100).then(() => driver.executeScript('const c = window.__clicks; window.__clicks = []; return c;'));
  // for reference, the same clicks on the idle page
  for (let i = 0; i < 10; i++) await click();
  const idleClicks = await takeClicks();
  clicks.perform = [];
  for (let round = 1; round <= CLICK_ROUNDS; round++) {
    const marker = `end-of-click-flood-${round}`;
    await driver.executeScript(
      `const [tabId, data, marker] = arguments;
       const flood = (window.__flood = { done: false });
       const look = () => {
         if ([...document.querySelector('.xterm-rows').children].some((r) => r.textContent.trimEnd() === marker)) {
           flood.done = true;
           return;
         }
         requestAnimationFrame(look);
       };
       window.__tarnowickInvoke('ssh_write', { tabId, data }).then(() => requestAnimationFrame(look));`,
      tabId,
      b64(`head -c ${MIB}M /dev/urandom | base64; echo end''-of-click-flood-${round}\r`),
      marker,
    );
    const started = Date.now();
    while (!(await driver.executeScript('return window.__flood.done;'))) {
      if (Date.now() - started > 120000) throw new Error('the click flood never showed its end marker');
      await click();
    }
  }
  for (const c of await takeClicks()) {
    clicks.handler.push(c.handled - c.at);
    clicks.frame.push(c.frame - c.at);
  }
  console.log(
    `clicks on the idle page, ${idleClicks.length}: dispatch to handler ` +
      `${spreadMs(idleClicks.map((c) => c.handled - c.at))}; to the next frame ${spreadMs(idleClicks.map((c) => c.frame - c.at))}`,
  );
  console.log(
    `clicks during ${CLICK_ROUNDS} flood(s), every ${CLICK_EVERY_MS} ms, ${clicks.frame.length} in the page: ` +
      `dispatch to handler ${spreadMs(clicks.handler)}; dispatch to the next frame ${spreadMs(clicks.frame)} ` +
      `(goal <= 100); the driver's round trip per click ${spreadMs(clicks.perform)}`,
  );
  console.log(`RSS after the stream: WebKitWebProcess ${rssKiB(web)} KiB, app ${rssKiB(app)} KiB`);
  const floodPss = pssMiB(app);
  const floodBy = pssByProgram(app);
  const highest = webPeak.stop();
  console.log(
    `PSS by program right after the floods: ${byProgram(floodBy)}; the page process's highest during them ` +
      `${highest.toFixed(0)} MiB (its idle ${webIdle.toFixed(0)} + ${(highest - webIdle).toFixed(0)}, goal <= 250)`,
  );
  await sleep(SETTLE_SECS * 1000);
  console.log(
    `PSS right after the floods ${floodPss.toFixed(0)} MiB (idle + ${(floodPss - idlePss).toFixed(0)}), ` +
      `${SETTLE_SECS} s later ${pssMiB(app).toFixed(0)} MiB (idle + ${(pssMiB(app) - idlePss).toFixed(0)})`,
  );
  if (PROFILE) console.log(`profile: ${JSON.stringify(await driver.executeScript('return window.__profile.report();'))}`);

  // 2. memory under steady output right after a flood: JavaScriptCore's heap after a flood can
  // keep growing for as long as output goes on; the bare view gets the same output after the
  // same stream, painted as ours is, so the two series show what is the engine's and what ours.
  await invoke(driver, 'ssh_write', { tabId, data: b64('clear\r') });
  await sleep(500);
  const flooded = await runUntilMarker(`head -c ${MIB}M /dev/urandom | base64; echo end''-of-steady-flood`, 'end-of-steady-flood');
  if (flooded.ms === null) throw new Error('the flood before the steady output stalled');
  await invoke(driver, 'ssh_write', { tabId, data: b64('while :; do seq 1 2000; sleep 0.1; done\r') });
  const samples = [];
  const started = Date.now();
  while (Date.now() - started < MEMORY_SECS * 1000) {
    samples.push({ s: (Date.now() - started) / 1000, web: rssKiB(web), app: rssKiB(app) });
    // The vault locks itself after 30 minutes without store activity and takes the
    // terminal with it; a user at work would have touched it meanwhile.
    await invoke(driver, 'save_session_cmd', { session, password: sshd.password });
    if ((await driver.findElements(By.css('textarea.xterm-helper-textarea'))).length === 0) {
      throw new Error(`the terminal went away after ${samples.at(-1).s} s`);
    }
    await sleep(10000);
  }
  samples.push({ s: (Date.now() - started) / 1000, web: rssKiB(web), app: rssKiB(app) });
  await invoke(driver, 'ssh_write', { tabId, data: b64('\x03') });
  const bareSamples = await runBareSteady(env, size);
  console.log(`memory under steady output after a ${MIB} MiB flood (s: ours WebKitWebProcess / app, bare view WebKitWebProcess; MiB RSS):`);
  for (let i = 0; i < Math.max(samples.length, bareSamples.length); i++) {
    const o = samples[i];
    const b = bareSamples[i];
    console.log(
      `  ${((o ?? b).s).toFixed(0)}s: ${o ? `${(o.web / 1024).toFixed(0)} / ${(o.app / 1024).toFixed(0)}` : '-'}, ` +
        `${b ? (b.web / 1024).toFixed(0) : '-'}`,
    );
  }
  console.log(`  ours: ${steadySummary(samples)}; bare view: ${steadySummary(bareSamples)}`);
  await sleep(1000);
  await invoke(driver, 'ssh_write', { tabId, data: b64('clear\r') });
  await sleep(1000);

  // 3. keystroke echo: keydown (real key from the driver) to the row change that shows it
  await driver.executeScript(
    `const area = document.querySelector('textarea.xterm-helper-textarea');
     const rows = document.querySelector('.xterm-rows');
     const tabId = arguments[0];
     window.__echo = { pending: null, out: [], arrived: [], drawn: [], floor: [] };
     area.addEventListener('keydown', (e) => {
       const p = (window.__echo.pending = { t: performance.now(), key: e.key });
       // no echo can be drawn before the next frame
       requestAnimationFrame(() => window.__echo.floor.push(performance.now() - p.t));
     }, true);
     // where the time goes: keydown to the echo's event in the page, and from there to the row
     window.__tarnowickListen('ssh-data-' + tabId, () => {
       const p = window.__echo.pending;
       if (p && p.arrived === undefined) p.arrived = performance.now();
     });
     new MutationObserver(() => {
       const p = window.__echo.pending;
       if (!p) return;
       const text = rows.textContent;
       const count = (text.match(/q/g) || []).length;
       if (count > (window.__echo.seen || 0)) {
         const now = performance.now();
         window.__echo.seen = count;
         window.__echo.out.push(now - p.t);
         if (p.arrived !== undefined) {
           window.__echo.arrived.push(p.arrived - p.t);
           window.__echo.drawn.push(now - p.arrived);
         }
         window.__echo.pending = null;
       }
     }).observe(rows, { childList: true, subtree: true, characterData: true });`,
    tabId,
  );
  for (let i = 0; i < KEYS; i++) {
    await input.sendKeys('q');
    await sleep(150);
  }
  const { out: echo, arrived, drawn, floor } = await driver.executeScript('return window.__echo;');
  await input.sendKeys(Key.chord(Key.CONTROL, 'u'));
  console.log(`keystroke echo over ${echo.length}/${KEYS} keys: ${spreadMs(echo)}`);
  console.log(`  keydown to the echo's event in the page: ${spreadMs(arrived)}; from there to the row: ${spreadMs(drawn)}`);
  console.log(`  keydown to the next frame, the floor for any echo: ${spreadMs(floor)}`);
}

runBench(async () => {
  const sshd = await Sshd.start();
  try {
    await withBenchWindow((window) => bench(window, sshd));
  } finally {
    await sshd.dispose();
  }
});

// Start-up to the first screen, by hand (not part of any suite):
//   node bench/ui/startup_bench.mjs [--rounds 7] [--cold 1] [--memory 1] [--app build/tarnowick]
//                                   [--before another/build/tarnowick]
// Under one Xvfb, alternating: the product build with a fresh HOME from process start until
// its first screen (the master-password setup screen) is painted, against the bare web view
// from process start until its blank page is painted. The stopwatch reads the screen
// (bench/shell/first_paint.cpp), so neither program reports anything itself. Prints each
// round, the medians [min..max] and ours/bare.
// Each program keeps its HOME from round to round, as a returning user does (so Mesa's shader
// cache and WebKit's caches are warm after the first, uncounted start); --cold 1 gives every
// start a fresh HOME instead (the first start after installing).
// --before: a second build of the product (e.g. main's) started in the same rounds, between
// ours and the bare view, so a before/after comparison shares one machine load.
// --memory 1: also the PSS of each program and its WebKit processes a few seconds after its
// first screen (ours still locked: no vault yet).

import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { ROOT, sleep, startXvfb, stopTree, testEnvironment } from '../../tests/e2e/harness.mjs';
import { numberOption, pssMiB, runBench } from './window.mjs';

const option = numberOption;
const args = process.argv.slice(2);
const ROUNDS = option('rounds', 7);
const MEMORY = option('memory', 0) === 1;
const COLD = option('cold', 0) === 1;

const PROBE = path.join(ROOT, 'build', 'bench', 'shell', 'shell_first_paint_probe');
const BARE = path.join(ROOT, 'build', 'bench', 'shell', 'shell_bare_view_bench');
const appArg = args.indexOf('--app');
// Another build of the product to measure (e.g. main's, for a before/after in one sitting).
const APP = appArg >= 0 ? path.resolve(args[appArg + 1]) : path.join(ROOT, 'build', 'tarnowick');
const beforeArg = args.indexOf('--before');
const BEFORE = beforeArg >= 0 ? path.resolve(args[beforeArg + 1]) : null;
// The first screen's background (--color-bg-void of the default theme) with its input fields
// (--color-bg-elevated), which the loading screen before it lacks; a blank page's white.
const OURS_LOOK = ['1e1e2e', '313145'];
const BARE_LOOK = ['ffffff', '-'];
const WIDTH = 1200;
const HEIGHT = 800;

// One start: milliseconds to the first screen; the probe stops the program when it has seen it.
function firstScreen(env, look, command) {
  return new Promise((resolve, reject) => {
    const child = spawn(PROBE, [...look, String(WIDTH), String(HEIGHT), '30000', '--', ...command], {
      env,
      stdio: ['ignore', 'pipe', 'inherit'],
    });
    let out = '';
    child.stdout.on('data', (d) => (out += d));
    child.on('exit', (code) => {
      const line = out.trim().split('\n').pop();
      if (code !== 0 || !line) reject(new Error(`the probe exited with ${code} for ${command[0]}`));
      else resolve(JSON.parse(line).first_screen_ms);
    });
  });
}

// The memory of a program left running at its first screen for a few seconds.
async function settledPss(env, command) {
  const child = spawn(command[0], command.slice(1), { env, stdio: 'ignore', detached: true });
  try {
    await sleep(8000);
    return pssMiB(child.pid);
  } finally {
    await stopTree(child.pid);
  }
}

const median = (v) => [...v].sort((a, b) => a - b)[Math.floor(v.length / 2)];
const spread = (v) => `${median(v).toFixed(0)} [${Math.min(...v).toFixed(0)}..${Math.max(...v).toFixed(0)}]`;

async function main() {
  for (const file of [PROBE, BARE, APP, ...(BEFORE ? [BEFORE] : [])]) {
    if (!fs.existsSync(file)) throw new Error(`${file} is missing (scripts/build)`);
  }
  const xvfb = await startXvfb();
  const homes = [];
  const freshEnv = () => {
    const { home, env } = testEnvironment(xvfb.display);
    homes.push(home);
    return env;
  };
  const oursEnv = freshEnv();
  const bareEnv = freshEnv();
  const beforeEnv = BEFORE ? freshEnv() : null;
  const envFor = (warm) => (COLD ? freshEnv() : warm);
  try {
    // One start of each first, not counted: the page cache and the shader cache warm up.
    await firstScreen(envFor(oursEnv), OURS_LOOK, [APP]);
    await firstScreen(envFor(bareEnv), BARE_LOOK, [BARE, '--blank']);
    if (BEFORE) await firstScreen(envFor(beforeEnv), OURS_LOOK, [BEFORE]);
    const ours = [];
    const bare = [];
    const before = [];
    for (let round = 1; round <= ROUNDS; round++) {
      ours.push(await firstScreen(envFor(oursEnv), OURS_LOOK, [APP]));
      await sleep(300);
      if (BEFORE) {
        before.push(await firstScreen(envFor(beforeEnv), OURS_LOOK, [BEFORE]));
        await sleep(300);
      }
      bare.push(await firstScreen(envFor(bareEnv), BARE_LOOK, [BARE, '--blank']));
      await sleep(300);
      console.log(`round ${round}: ours ${ours.at(-1).toFixed(0)} ms, ` +
        `${BEFORE ? `before ${before.at(-1).toFixed(0)} ms, ` : ''}bare view ${bare.at(-1).toFixed(0)} ms`);
    }
    console.log(`start-up to the first screen (${COLD ? 'cold, a fresh HOME each' : 'warm'}, ${ROUNDS} rounds, medians [min..max]): ours ${spread(ours)} ms, ` +
      `bare view to a blank page ${spread(bare)} ms, ours/bare ${(median(ours) / median(bare)).toFixed(2)} (goal <= 1.2)`);
    if (BEFORE) {
      console.log(`before ${spread(before)} ms, before/bare ${(median(before) / median(bare)).toFixed(2)}, ` +
        `ours/before ${(median(ours) / median(before)).toFixed(2)}`);
    }
    if (MEMORY) {
      const oursPss = await settledPss(oursEnv, [APP]);
      const barePss = await settledPss(bareEnv, [BARE, '--blank']);
      console.log(`PSS 8 s after start: ours at its first screen ${oursPss.toFixed(0)} MiB, ` +
        `bare view on a blank page ${barePss.toFixed(0)} MiB (ours - bare ${(oursPss - barePss).toFixed(0)} MiB)`);
    }
  } finally {
    await xvfb.stop();
    for (const home of homes) fs.rmSync(home, { recursive: true, force: true });
  }
}

runBench(main);

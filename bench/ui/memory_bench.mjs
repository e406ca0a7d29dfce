// Idle memory, by hand (not part of any suite; needs root for the test sshd):
//   node bench/ui/memory_bench.mjs [--tabs 10] [--settle-secs 10]
// PSS (smaps_rollup) of the automation build and all its WebKit processes: idle after unlock
// with no tab, then with one and with --tabs idle tabs on the fixture sshd; and, under the same
// Xvfb, the bare web view on a blank page (shell_bare_view_bench --blank), its peer.

import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { ROOT, sleep, stopTree } from '../../tests/e2e/harness.mjs';
import { Sshd } from '../../tests/e2e/sshd_helpers.mjs';
import { numberOption, openTabOn, processNamed, pssByProgram, runBench, setUpAndUnlock, withBenchWindow } from './window.mjs';

const option = numberOption;
const TABS = option('tabs', 10);
const SETTLE_SECS = option('settle-secs', 10);
const PASSWORD = 'bench master password 1';
const BARE = path.join(ROOT, 'build', 'bench', 'shell', 'shell_bare_view_bench');

// PSS by program once the processes had time to settle (lazy modules in, collections done).
async function settled(pid) {
  await sleep(SETTLE_SECS * 1000);
  return pssByProgram(pid);
}

const total = (by) => Object.values(by).reduce((a, b) => a + b, 0);
const parts = (by) => Object.entries(by).map(([name, mib]) => `${name} ${mib.toFixed(0)}`).join(', ');

async function barePss(env) {
  const child = spawn(BARE, ['--blank'], { env, stdio: 'ignore', detached: true });
  try {
    return await settled(child.pid);
  } finally {
    await stopTree(child.pid);
  }
}

async function bench({ driver, driverProcess, env }, sshd) {
  const session = await setUpAndUnlock(driver, sshd, PASSWORD);
  const app = processNamed(driverProcess.pid, 'tarnowick-automation');
  const figures = [['idle after unlock, no tab', await settled(app)]];
  await openTabOn(driver, session);
  figures.push(['one idle tab', await settled(app)]);
  for (let i = 1; i < TABS; i++) await openTabOn(driver, session);
  figures.push([`${TABS} idle tabs`, await settled(app)]);
  const bare = await barePss(env);
  console.log(`bare view on a blank page: ${total(bare).toFixed(0)} MiB (${parts(bare)})`);
  for (const [label, by] of figures) {
    console.log(`ours, ${label}: ${total(by).toFixed(0)} MiB (bare view + ${(total(by) - total(bare)).toFixed(0)}; ${parts(by)})`);
  }
}

runBench(async () => {
  if (!fs.existsSync(BARE)) throw new Error(`${BARE} is missing (scripts/build)`);
  const sshd = await Sshd.start();
  try {
    await withBenchWindow((window) => bench(window, sshd));
  } finally {
    await sshd.dispose();
  }
});

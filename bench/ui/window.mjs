// What the window benches share: the real window of the automation build on its own X
// display and HOME, set up before a bench and stopped after it, and the way a bench ends.

import fs from 'node:fs';
import { descendants, openApp, startDriver, startXvfb, testEnvironment } from '../../tests/e2e/harness.mjs';

/** Runs `run({ driver, driverProcess, home, env })` against a fresh window; stops it all afterwards. */
export async function withBenchWindow(run) {
  const xvfb = await startXvfb();
  const { home, env } = testEnvironment(xvfb.display);
  let driverProcess;
  let driver;
  try {
    driverProcess = await startDriver(env);
    driver = await openApp(driverProcess.url);
    await run({ driver, driverProcess, home, env });
  } finally {
    await driver?.quit().catch(() => {});
    await driverProcess?.stop();
    await xvfb.stop();
    fs.rmSync(home, { recursive: true, force: true });
  }
}

/** PSS in MiB of a process and every process it started (for the app: its WebKit processes). */
export function pssMiB(root) {
  let kib = 0;
  for (const pid of [root, ...descendants(root)]) {
    try {
      kib += Number(/Pss:\s+(\d+)/.exec(fs.readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8'))[1]);
    } catch {
      // gone meanwhile
    }
  }
  return kib / 1024;
}

/** The p-th percentile of the values (nearest rank). */
export function percentile(values, p) {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.floor((p / 100) * sorted.length))];
}

/** Ends the process when the bench does: 0, or 1 with the failure printed. */
export function runBench(main) {
  main().then(
    () => process.exit(0),
    (error) => {
      console.log(`bench failed: ${error.stack ?? error}`);
      process.exit(1);
    },
  );
}

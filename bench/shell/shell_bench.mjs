// Shell benchmark: invoke round trip and event throughput through the real window of the
// automation build, side by side in one run with a bare web view that gets the same
// payloads by evaluate_javascript alone (shell_bare_view_bench). Prints both and the ratio.
//
// usage: node bench/shell/shell_bench.mjs [path to shell_bare_view_bench]

import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import {
  ROOT, openApp, startDriver, startXvfb, stopTree, testEnvironment, withTimeout,
} from '../../tests/e2e/harness.mjs';

const EVENTS = 2000;
const PAYLOAD = 16384; // one chunk of terminal output, base64 text
const TRIPS = 2000;
const bare = process.argv[2] ?? path.join(ROOT, 'build', 'bench', 'shell', 'shell_bare_view_bench');

function runBare(env) {
  return new Promise((resolve, reject) => {
    const child = spawn(bare, [String(EVENTS), String(PAYLOAD), String(TRIPS)], { env, stdio: ['ignore', 'pipe', 'pipe'] });
    let out = '';
    child.stdout.on('data', (d) => (out += d));
    const timer = setTimeout(() => {
      stopTree(child.pid);
      reject(new Error('the bare view took too long'));
    }, 120000);
    child.on('exit', (code) => {
      clearTimeout(timer);
      if (code !== 0) reject(new Error(`the bare view exited with ${code}`));
      else resolve(JSON.parse(out.trim().split('\n').pop()));
    });
  });
}

async function runShell(env) {
  const driverProcess = await startDriver(env);
  let driver;
  try {
    driver = await openApp(driverProcess.url);
    await driver.manage().setTimeouts({ script: 120000 });
    return await driver.executeAsyncScript(
      `const [events, payload, trips, done] = arguments;
       const pct = (v, p) => { const s = [...v].sort((a, b) => a - b); return s[Math.min(s.length - 1, Math.floor(p * s.length))]; };
       (async () => {
         const times = [];
         const start = performance.now();
         for (let i = 0; i < trips; i++) {
           const t = performance.now();
           await window.__tarnowickInvoke('test_echo', { value: 'x' });
           times.push(performance.now() - t);
         }
         const mean = (performance.now() - start) / trips;
         let bytes = 0;
         const unlisten = await window.__tarnowickListen('ssh-data-bench', (e) => { bytes += e.payload.data.length; });
         const t0 = performance.now();
         await window.__tarnowickInvoke('test_emit_events', { event: 'ssh-data-bench', count: events, size: payload });
         const seconds = (performance.now() - t0) / 1000;
         unlisten();
         if (bytes !== events * payload) throw new Error('events were lost: ' + bytes);
         return { events_mb_per_s: bytes / 1e6 / seconds, trip_p50_ms: pct(times, 0.5), trip_p99_ms: pct(times, 0.99), trip_mean_ms: mean };
       })().then(done, (e) => done({ error: String(e) }));`,
      EVENTS,
      PAYLOAD,
      TRIPS,
    );
  } finally {
    if (driver) await withTimeout(driver.quit(), 10000, 'closing the session').catch(() => {});
    await driverProcess.stop();
  }
}

async function main() {
  if (!fs.existsSync(bare)) throw new Error(`${bare} is missing`);
  const xvfb = await startXvfb();
  const { home, env } = testEnvironment(xvfb.display);
  try {
    const shell = await runShell(env);
    if (shell.error) throw new Error(shell.error);
    const peer = await runBare(env);
    const f = (x) => x.toFixed(3);
    console.log(`events (${EVENTS} x ${PAYLOAD} B): shell ${shell.events_mb_per_s.toFixed(1)} MB/s, ` +
      `bare view ${peer.events_mb_per_s.toFixed(1)} MB/s, ratio ${(shell.events_mb_per_s / peer.events_mb_per_s).toFixed(2)} (goal >= 0.8)`);
    console.log(`round trip (${TRIPS} calls; page timer in whole ms): shell p50 ${f(shell.trip_p50_ms)} ms ` +
      `p99 ${f(shell.trip_p99_ms)} ms mean ${f(shell.trip_mean_ms)} ms; ` +
      `bare view p50 ${f(peer.trip_p50_ms)} ms p99 ${f(peer.trip_p99_ms)} ms`);
  } finally {
    await xvfb.stop();
    fs.rmSync(home, { recursive: true, force: true });
  }
}

main().catch((error) => {
  console.error(`shell bench failed: ${error && error.stack ? error.stack : error}`);
  process.exitCode = 1;
});

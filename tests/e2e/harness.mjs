// Starts and stops everything a real-window test needs: Xvfb, WebKitWebDriver on a free
// port, and the automation build through the driver. Every process is stopped by pid.

import { spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import webdriver from 'selenium-webdriver';
import http from 'selenium-webdriver/http/index.js';

export const ROOT = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
// TARNOWICK_E2E_APP: another copy of the automation build (e.g. one not being relinked).
export const APP = process.env.TARNOWICK_E2E_APP ?? path.join(ROOT, 'build', 'tarnowick-automation');
export const ARTIFACTS = path.join(ROOT, 'build', 'e2e-artifacts');

export function sleep(ms) {
  return new Promise((resolve) => setTimeout(resolve, ms));
}

// Client-side limit on anything that talks to another process.
export async function withTimeout(promise, ms, what) {
  let timer;
  const limit = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`${what} took longer than ${ms} ms`)), ms);
  });
  try {
    return await Promise.race([promise, limit]);
  } finally {
    clearTimeout(timer);
  }
}

export function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.unref();
    server.on('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

// pid -> parent pid of every live process, from /proc.
export function processParents() {
  const parents = new Map();
  for (const entry of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    let stat;
    try {
      stat = fs.readFileSync(`/proc/${entry}/stat`, 'utf8');
    } catch {
      continue; // gone meanwhile
    }
    const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
    parents.set(Number(entry), Number(fields[1]));
  }
  return parents;
}

// Every live descendant of pid, deepest first, read from /proc.
export function descendants(pid) {
  const children = new Map();
  for (const [child, ppid] of processParents()) {
    if (!children.has(ppid)) children.set(ppid, []);
    children.get(ppid).push(child);
  }
  const out = [];
  const walk = (p) => {
    for (const c of children.get(p) ?? []) {
      walk(c);
      out.push(c);
    }
  };
  walk(pid);
  return out;
}

// Pids of the descendants of pid that run the application binary.
export function appProcesses(pid) {
  return descendants(pid).filter((p) => {
    try {
      return fs.readlinkSync(`/proc/${p}/exe`) === APP;
    } catch {
      return false;
    }
  });
}

function alive(pid) {
  try {
    process.kill(pid, 0);
    return true;
  } catch {
    return false;
  }
}

// Stops pid and everything it started: TERM first, KILL after a grace period.
export async function stopTree(pid) {
  if (!pid) return;
  const pids = [...descendants(pid), pid];
  for (const p of pids) {
    try {
      process.kill(p, 'SIGTERM');
    } catch {
      // already gone
    }
  }
  const deadline = Date.now() + 3000;
  while (Date.now() < deadline && pids.some(alive)) await sleep(50);
  for (const p of pids.filter(alive)) {
    try {
      process.kill(p, 'SIGKILL');
    } catch {
      // already gone
    }
  }
}

export async function startXvfb() {
  const child = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', '1600x1000x24', '-nolisten', 'tcp'], {
    stdio: ['ignore', 'ignore', 'pipe', 'pipe'],
  });
  let stderr = '';
  child.stderr.on('data', (d) => (stderr += d));
  const display = await withTimeout(
    new Promise((resolve, reject) => {
      let text = '';
      child.stdio[3].on('data', (d) => {
        text += d;
        if (text.includes('\n')) resolve(`:${text.trim()}`);
      });
      child.on('exit', (code) => reject(new Error(`Xvfb exited with ${code}: ${stderr}`)));
    }),
    15000,
    'starting Xvfb',
  );
  return { pid: child.pid, display, stop: () => stopTree(child.pid) };
}

async function driverReady(url) {
  try {
    const res = await fetch(`${url}/status`);
    const body = await res.json();
    return body?.value?.ready === true;
  } catch {
    return false;
  }
}

// One driver per test: the application inherits the driver's environment, so each test
// gets its own HOME and its own scripted dialogs.
export async function startDriver(env) {
  const port = await freePort();
  const child = spawn('WebKitWebDriver', [`--port=${port}`], { env, stdio: ['ignore', 'pipe', 'pipe'] });
  let log = '';
  child.stdout.on('data', (d) => (log += d));
  child.stderr.on('data', (d) => (log += d));
  const url = `http://127.0.0.1:${port}`;
  const deadline = Date.now() + 15000;
  while (!(await driverReady(url))) {
    if (child.exitCode !== null) throw new Error(`WebKitWebDriver exited: ${log}`);
    if (Date.now() > deadline) {
      await stopTree(child.pid);
      throw new Error(`WebKitWebDriver did not get ready: ${log}`);
    }
    await sleep(50);
  }
  return { pid: child.pid, url, log: () => log, stop: () => stopTree(child.pid) };
}

export async function openApp(driverUrl) {
  const caps = new webdriver.Capabilities();
  caps.set('webkitgtk:browserOptions', { binary: APP, args: ['--automation'] });
  const executor = new http.Executor(new http.HttpClient(driverUrl));
  const driver = webdriver.WebDriver.createSession(executor, caps);
  // createSession hands the driver back before the session exists: an app that dies at
  // start-up is only noticed by waiting for the session itself.
  await withTimeout(driver.getSession(), 30000, 'starting the app');
  await withTimeout(driver.manage().setTimeouts({ script: 20000, pageLoad: 20000, implicit: 0 }), 30000, 'setting up the app');
  return driver;
}

// A fresh HOME and the environment the application runs with.
export function testEnvironment(display) {
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'tarnowick-e2e-'));
  const env = {
    ...process.env,
    HOME: home,
    XDG_DATA_HOME: path.join(home, '.local/share'),
    XDG_CACHE_HOME: path.join(home, '.cache'),
    XDG_CONFIG_HOME: path.join(home, '.config'),
    DISPLAY: display,
    NO_AT_BRIDGE: '1',
    TZ: 'UTC',
    TARNOWICK_TEST_DIALOGS: path.join(home, 'dialogs.txt'),
    TARNOWICK_TEST_OPENED_URLS: path.join(home, 'opened-urls.txt'),
  };
  delete env.WAYLAND_DISPLAY;
  return { home, env };
}

// ---- typed helpers over the page bridge -----------------------------------------------

// { ok: true, value } or { ok: false, error, type } (type: typeof the rejection).
export function invoke(driver, cmd, args = {}) {
  return driver.executeAsyncScript(
    `const done = arguments[arguments.length - 1];
     window.__tarnowickInvoke(arguments[0], arguments[1]).then(
       (value) => done({ ok: true, value }),
       (error) => done({ ok: false, error, type: typeof error }));`,
    cmd,
    args,
  );
}

// Subscribes to `event`, then runs test_emit_events and reports the sequence numbers
// in the order the handler saw them, and the command's answer.
export function emitAndCollect(driver, event, count, size) {
  return driver.executeAsyncScript(
    `const [event, count, size, done] = arguments;
     const seen = [];
     let bytes = 0;
     window.__tarnowickListen(event, (e) => { seen.push(e.payload.seq); bytes += e.payload.data.length; })
       .then((unlisten) => window.__tarnowickInvoke('test_emit_events', { event, count, size })
         .then((answer) => { unlisten(); done({ answer, seen, bytes }); },
               (error) => { unlisten(); done({ error: String(error), seen, bytes }); }));`,
    event,
    count,
    size,
  );
}

// Elements counted in the page. The driver's findElements can fail with a stale element
// while React removes the nodes it is looking at, so waits for nodes to go count here.
export function countCss(driver, css) {
  return driver.executeScript('return document.querySelectorAll(arguments[0]).length;', css);
}
export function countXpath(driver, xpath) {
  return driver.executeScript(
    'return document.evaluate(arguments[0], document, null, XPathResult.ORDERED_NODE_SNAPSHOT_TYPE, null).snapshotLength;',
    xpath,
  );
}

// The window as it is shown. Without a GPU the page is painted without compositing, and WebKit
// takes a screenshot with the next paint, which a page that shows nothing new never makes: so while
// the shot is pending, a one-frame outline of 1 % opacity asks for a paint.
export async function screenshot(driver, limitMs = 10000) {
  let settled = false;
  const shot = driver.takeScreenshot().finally(() => (settled = true));
  const deadline = Date.now() + limitMs;
  while (!settled && Date.now() < deadline) {
    await driver
      .executeScript(
        `const s = document.documentElement.style;
         s.outline = '1px solid rgba(0, 0, 0, 0.01)';
         requestAnimationFrame(() => requestAnimationFrame(() => { s.outline = ''; }));`,
      )
      .catch(() => {});
    await Promise.race([shot.catch(() => {}), sleep(200)]);
  }
  return withTimeout(shot, Math.max(0, deadline - Date.now()), 'screenshot');
}

export function bridgePresent(driver) {
  return driver.executeScript('return typeof window.__tarnowickInvoke === "function";');
}

export function writeDialogScript(home, lines) {
  fs.writeFileSync(path.join(home, 'dialogs.txt'), lines.map((l) => `${l}\n`).join(''));
}

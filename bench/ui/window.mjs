// What the window benches share: the real window of the automation build on its own X
// display and HOME, set up before a bench and stopped after it, and the way a bench ends.

import { randomUUID } from 'node:crypto';
import fs from 'node:fs';
import { By, until } from 'selenium-webdriver';
import { descendants, invoke, openApp, startDriver, startXvfb, testEnvironment } from '../../tests/e2e/harness.mjs';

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

/**
 * Sets up the vault with `password`, saves a session to the fixture sshd, reloads and unlocks
 * through the screen (without remembering the key). Returns the saved session.
 */
export async function setUpAndUnlock(driver, sshd, password) {
  await driver.wait(until.elementLocated(By.css('.master-password-screen')), 20000);
  await invoke(driver, 'setup_master_password', { password, hint: null });
  const session = {
    id: randomUUID(), name: 'bench', host: '127.0.0.1', port: sshd.port, username: sshd.user,
    auth_method: { type: 'Password' }, folder_id: null, sort_order: 0,
  };
  await invoke(driver, 'save_session_cmd', { session, password: sshd.password });
  await driver.navigate().refresh();
  await driver.wait(until.elementLocated(By.css('.session-sidebar, .master-password-screen')), 15000);
  if ((await driver.findElements(By.css('.master-password-screen'))).length > 0) {
    await driver.findElement(By.css('.master-password-screen input[type="password"]')).sendKeys(password);
    const remember = await driver.findElement(By.css('.master-password-remember input[type="checkbox"]'));
    if (await remember.isSelected()) await remember.click();
    await driver.findElement(By.xpath('//button[@type="submit" and text()="Unlock"]')).click();
  }
  await driver.wait(until.elementLocated(By.css(`[data-testid="session-${session.id}"]`)), 15000);
  return session;
}

/**
 * Opens one more tab on the session (double click on its row), accepts the host key the first
 * time, and waits for the shell's prompt in the new tab. Returns the tab's id.
 */
export async function openTabOn(driver, session) {
  const before = await driver.findElements(By.css('.terminal-container'));
  const known = new Set(await Promise.all(before.map((c) => c.getAttribute('data-tab-id'))));
  const row = await driver.findElement(By.css(`[data-testid="session-${session.id}"]`));
  await driver.actions({ async: true }).doubleClick(row).perform();
  let tabId;
  // The host-key question may come before or after the tab's view is in the page.
  const acceptHostKey = async () => {
    const accept = await driver.findElements(By.css('.host-key-accept-btn'));
    if (accept.length > 0) await accept[0].click().catch(() => {});
  };
  await driver.wait(async () => {
    await acceptHostKey();
    for (const c of await driver.findElements(By.css('.terminal-container'))) {
      const id = await c.getAttribute('data-tab-id');
      if (!known.has(id)) tabId = id;
    }
    return tabId !== undefined;
  }, 20000);
  await driver.wait(async () => {
    await acceptHostKey();
    return driver.executeScript(
      `return [...document.querySelectorAll('.terminal-container[data-tab-id="' + arguments[0] + '"] .xterm-rows > div')]
         .some((r) => r.textContent.trimEnd().endsWith('$'));`,
      tabId,
    );
  }, 20000);
  return tabId;
}

/** The first process below `root` whose command line contains `name`. */
export function processNamed(root, name) {
  return descendants(root).find((p) => {
    try {
      return fs.readFileSync(`/proc/${p}/cmdline`, 'utf8').includes(name);
    } catch {
      return false;
    }
  });
}

/** PSS in MiB of one process; throws once it is gone. */
export const pssOfMiB = (pid) =>
  Number(/Pss:\s+(\d+)/.exec(fs.readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8'))[1]) / 1024;

/** PSS in MiB of a process and every process it started, by program name (comm). */
export function pssByProgram(root) {
  const by = {};
  for (const pid of [root, ...descendants(root)]) {
    try {
      const mib = pssOfMiB(pid);
      const name = fs.readFileSync(`/proc/${pid}/comm`, 'utf8').trim();
      by[name] = (by[name] ?? 0) + mib;
    } catch {
      // gone meanwhile
    }
  }
  return by;
}

/** PSS in MiB of a process and every process it started (for the app: its WebKit processes). */
export function pssMiB(root) {
  return Object.values(pssByProgram(root)).reduce((a, b) => a + b, 0);
}

/** The p-th percentile of the values (nearest rank). */
export function percentile(values, p) {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.floor((p / 100) * sorted.length))];
}

/** The number after `--name` on the bench's command line, or `fallback`. */
export function numberOption(name, fallback) {
  const args = process.argv.slice(2);
  const i = args.indexOf(`--${name}`);
  return i >= 0 ? Number(args[i + 1]) : fallback;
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

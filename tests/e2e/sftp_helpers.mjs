// Steps the SFTP tests share: a folder on the server, opening the tab's browser and going to a
// folder, the server's SFTP process, and reading back over OpenSSH's own client.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { By, Key, until } from 'selenium-webdriver';
import { processParents } from './harness.mjs';
import { TEST_USER } from './sshd_helpers.mjs';

export const PANEL = '.sftp-panel';

// A fresh folder in the test user's home holding `files` (relative path → content, or null for
// a folder), owned by that user; the caller removes it.
export function remoteFolder(files) {
  const home = execFileSync('getent', ['passwd', TEST_USER], { encoding: 'utf8' }).split(':')[5];
  const root = fs.mkdtempSync(path.join(home, 'e2e-sftp-'));
  for (const [name, content] of Object.entries(files)) {
    const file = path.join(root, name);
    fs.mkdirSync(content === null ? file : path.dirname(file), { recursive: true });
    if (content !== null) fs.writeFileSync(file, content);
  }
  execFileSync('chown', ['-R', `${TEST_USER}:`, root]);
  return root;
}

// The same folder for the length of `run`.
export async function withRemoteFolder(files, run) {
  const root = remoteFolder(files);
  try {
    await run(root);
  } finally {
    fs.rmSync(root, { recursive: true, force: true });
  }
}

export function sftpState(driver) {
  return driver.executeScript(`return document.querySelector('${PANEL}')?.dataset.sftpState ?? null;`);
}

export async function waitForState(driver, state, ms = 20000) {
  let last = null;
  await driver
    .wait(async () => (last = await sftpState(driver)) === state, ms)
    .catch(() => assert.fail(`the browser stays "${last}", not "${state}"`));
}

// Presses "Connect SFTP" in the tab's browser and waits until it is ready.
export async function connectSftp(driver) {
  const connect = await driver.wait(
    until.elementLocated(By.xpath('//div[contains(@class,"sftp-panel")]//button[text()="Connect SFTP"]')),
    10000,
  );
  await driver.wait(until.elementIsEnabled(connect), 10000);
  await connect.click();
  await waitForState(driver, 'ready');
}

// Goes to `folder` through the typed path; the input opens with the current path selected, so
// typing replaces it.
export async function typePath(driver, folder) {
  await driver.findElement(By.css(`${PANEL} .sftp-path-display`)).click();
  const input = await driver.wait(until.elementLocated(By.css(`${PANEL} input[aria-label="Directory path"]`)), 5000);
  await input.sendKeys(folder, Key.ENTER);
}

export async function browseTo(driver, folder) {
  await connectSftp(driver);
  await typePath(driver, folder);
}

// The per-channel process that serves the tab's SFTP subsystem below our own sshd only, since
// other tests may run sessions of the same user at the same time.
export function sftpServerPids(sshd) {
  const below = new Set(sshd.sessionPids());
  return [...processParents().keys()].filter((pid) => {
    if (!below.has(pid)) return false;
    try {
      return fs.readFileSync(`/proc/${pid}/cmdline`, 'utf8').includes('internal-sftp');
    } catch {
      return false;
    }
  });
}

// Runs a command on the server through OpenSSH's own client, the password coming from an
// askpass script, so what the test reads back does not pass through the program under test.
export function sshRun(sshd, command) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tarnowick-askpass-'));
  const askpass = path.join(dir, 'askpass');
  fs.writeFileSync(path.join(dir, 'pw'), sshd.password, { mode: 0o600 });
  fs.writeFileSync(askpass, `#!/bin/sh\ncat '${path.join(dir, 'pw')}'\n`, { mode: 0o700 });
  try {
    return execFileSync(
      'ssh',
      [
        '-F', '/dev/null', '-p', String(sshd.port),
        '-o', 'StrictHostKeyChecking=no', '-o', 'UserKnownHostsFile=/dev/null', '-o', 'LogLevel=ERROR',
        '-o', 'PubkeyAuthentication=no', '-o', 'PreferredAuthentications=password',
        `${sshd.user}@127.0.0.1`, command,
      ],
      { env: { ...process.env, SSH_ASKPASS: askpass, SSH_ASKPASS_REQUIRE: 'force', DISPLAY: ':0' }, stdio: ['ignore', 'pipe', 'pipe'] },
    );
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

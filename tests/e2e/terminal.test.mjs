import assert from 'node:assert/strict';
import { randomUUID } from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { By, Key, Origin, until } from 'selenium-webdriver';
import { countCss as count, invoke } from './harness.mjs';
import { Sshd } from './sshd_helpers.mjs';

const PASSWORD = 'correct horse battery 7';
// Lower than any wait below: the vault test sees the auto-lock within one UI poll.
const AUTO_LOCK_SECS = 12;

export async function withSshd(run) {
  const sshd = await Sshd.start();
  try {
    await run(sshd);
  } finally {
    await sshd.dispose();
  }
}

async function waitForSidebar(driver) {
  await driver.wait(until.elementLocated(By.css('.session-sidebar')), 15000, 'the sidebar did not show');
}

async function unlock(driver) {
  const field = await driver.wait(until.elementLocated(By.css('.master-password-screen input[type="password"]')), 20000);
  await field.sendKeys(PASSWORD);
  // Remembering the key needs a keychain the test display lacks.
  const remember = await driver.findElement(By.css('.master-password-remember input[type="checkbox"]'));
  if (await remember.isSelected()) await remember.click();
  await driver.findElement(By.xpath('//button[@type="submit" and text()="Unlock"]')).click();
  await waitForSidebar(driver);
}

// Sets up the vault, saves a password session for the server through the bridge, and
// starts the page over so the sidebar shows it.
async function withSavedSession(driver, sshd, name) {
  const made = await invoke(driver, 'setup_master_password', { password: PASSWORD, hint: null });
  assert.equal(made.ok, true, `set-up failed: ${made.error}`);
  const session = {
    id: randomUUID(),
    name,
    host: '127.0.0.1',
    port: sshd.port,
    username: sshd.user,
    auth_method: { type: 'Password' },
    folder_id: null,
    sort_order: 0,
  };
  const saved = await invoke(driver, 'save_session_cmd', { session, password: sshd.password });
  assert.equal(saved.ok, true, `saving the session failed: ${saved.error}`);
  await driver.navigate().refresh();
  await driver.wait(until.elementLocated(By.css('.session-sidebar, .master-password-screen')), 15000);
  if ((await count(driver, '.master-password-screen')) > 0) await unlock(driver);
  await waitForSidebar(driver);
  return session;
}

// Double-clicks the session's row and answers the new-key prompt; the tab's id, once
// its shell prompt shows (or, with untilPrompt false, once the tab says it is connected).
export async function openSession(driver, sshd, session, { untilPrompt = true } = {}) {
  const row = await driver.wait(until.elementLocated(By.css(`[data-testid="session-${session.id}"]`)), 10000);
  await driver.actions({ async: true }).doubleClick(row).perform();
  const container = await driver.wait(until.elementLocated(By.css('.terminal-container')), 10000, 'no terminal tab');
  const tabId = await container.getAttribute('data-tab-id');
  const accept = await driver.wait(until.elementLocated(By.css('.host-key-accept-btn')), 20000, 'no host-key prompt');
  assert.equal(await driver.findElement(By.css('.host-key-title')).getText(), 'Unknown Server');
  const shown = await driver.findElement(By.css('.host-key-fp')).getAttribute('textContent');
  assert.ok(sshd.hostKeyFingerprints().includes(shown), `the prompt shows ${shown}, not a key of the server`);
  await accept.click();
  await driver.wait(async () => (await count(driver, '.host-key-card')) === 0, 10000);
  if (untilPrompt) await waitForPrompt(driver, tabId);
  else await driver.wait(async () => (await count(driver, '.tab-status--connected')) === 1, 20000, 'not connected');
  return tabId;
}

// A server, a saved session for it and that session's tab, answered and at its prompt.
export async function withOpenTab(driver, name, run) {
  await withSshd(async (sshd) => {
    const session = await withSavedSession(driver, sshd, name);
    await run(sshd, await openSession(driver, sshd, session));
  });
}

// The visible rows of the tab's terminal, as text.
export function screenLines(driver, tabId) {
  return driver.executeScript(
    `const rows = document.querySelector('.terminal-container[data-tab-id="' + arguments[0] + '"] .xterm-rows');
     return rows ? [...rows.children].map((r) => r.textContent.replace(/\\u00a0/g, ' ').trimEnd()) : [];`,
    tabId,
  );
}

export async function waitForLine(driver, tabId, test, what, ms = 15000) {
  let last = [];
  try {
    return await driver.wait(async () => {
      last = await screenLines(driver, tabId);
      const found = last.filter((l) => test(l));
      return found.length > 0 ? found : false;
    }, ms);
  } catch {
    assert.fail(`no ${what} on the terminal; it shows:\n${last.filter((l) => l !== '').join('\n')}`);
  }
}

// The shell's prompt ends in "$ " for the test user.
async function waitForPrompt(driver, tabId) {
  await waitForLine(driver, tabId, (l) => /\$$/.test(l), 'shell prompt', 20000);
}

// Typed into the widget's own input through the driver's key events (Shift included:
// "$", "(" and "*" arrive as typed).
export async function typeLine(driver, tabId, text) {
  const input = await driver.findElement(
    By.css(`.terminal-container[data-tab-id="${tabId}"] textarea.xterm-helper-textarea`),
  );
  await input.sendKeys(text, Key.ENTER);
}

// Typed wherever the keyboard focus is, as a user types without clicking first.
async function typeToFocus(driver, text) {
  await driver.actions().sendKeys(text, Key.ENTER).perform();
}

// Runs `stty size` and reads its answer, the last "rows cols" line on the screen.
async function sttySize(driver, tabId, notEqual) {
  await typeLine(driver, tabId, 'stty size');
  let size;
  await driver.wait(async () => {
    const lines = (await screenLines(driver, tabId)).filter((l) => /^\d+ \d+$/.test(l));
    size = lines.at(-1);
    return size !== undefined && size !== notEqual;
  }, 15000, `stty size stays at ${notEqual}`);
  const [rows, cols] = size.split(' ').map(Number);
  return { rows, cols, text: size };
}

// The widget's columns (as many as the shell was told) end left of the scroll bar, one more
// would not fit, and the last row is not cut off.
async function assertFitsBesideScrollBar(driver, tabId, cols) {
  const box = await driver.executeScript(
    `const root = document.querySelector('.terminal-container[data-tab-id="' + arguments[0] + '"] .xterm');
     const rect = (el) => el.getBoundingClientRect().toJSON();
     return {
       screen: rect(root.querySelector('.xterm-screen')),
       widget: rect(root),
       scrollbar: rect(root.querySelector('.xterm-scrollable-element > .scrollbar.vertical')),
       ligatures: getComputedStyle(root.querySelector('.xterm-rows > div')).fontVariantLigatures,
     };`,
    tabId,
  );
  const cell = box.screen.width / cols;
  const shown = JSON.stringify(box);
  assert.ok(box.scrollbar.width > 0, `no scroll bar: ${shown}`);
  assert.ok(box.screen.right <= box.scrollbar.left + 0.5, `the last column is under the scroll bar: ${shown}`);
  assert.ok(box.screen.right + cell > box.scrollbar.left, `${cols} columns leave room for more: ${shown}`);
  assert.ok(box.screen.bottom <= box.widget.bottom + 0.5, `the last row is cut off: ${shown}`);
  // and "->" is drawn as the two characters it is
  assert.equal(box.ligatures, 'none');
}

// Every file below dir (none when it does not exist).
function filesBelow(dir) {
  if (!fs.existsSync(dir)) return [];
  return fs
    .readdirSync(dir, { recursive: true, withFileTypes: true })
    .filter((e) => e.isFile())
    .map((e) => path.join(e.parentPath ?? e.path, e.name));
}

export const tests = [
  {
    name: 'a saved password session opens after the new host key is accepted and takes keys at once',
    async run({ driver }) {
      await withSshd(async (sshd) => {
        const session = await withSavedSession(driver, sshd, 'local-sshd');
        const tabId = await openSession(driver, sshd, session, { untilPrompt: false });
        // No click into the terminal: the connected tab has the keyboard.
        await typeToFocus(driver, 'echo $((6*7))');
        await waitForLine(driver, tabId, (l) => l === '42', 'the answer 42');
        // One answer was enough: no second prompt for the same connection.
        assert.equal(await count(driver, '.host-key-card'), 0);
      });
    },
  },
  {
    name: 'Ctrl+C copies the selected text instead of interrupting, and Ctrl+Shift+V pastes it',
    async run({ driver }) {
      await withOpenTab(driver, 'copy', async (sshd, tabId) => {
        await typeLine(driver, tabId, 'echo $((6*7))');
        await waitForLine(driver, tabId, (l) => l === '42', 'the answer 42');
        // A double click selects the word under the pointer: the start of the row that holds only "42".
        const at = await driver.executeScript(
          `const rows = document.querySelectorAll('.terminal-container[data-tab-id="' + arguments[0] + '"] .xterm-rows > div');
           const row = [...rows].findLast((r) => r.textContent.trim() === '42').getBoundingClientRect();
           return { x: Math.round(row.left + 4), y: Math.round(row.top + row.height / 2) };`,
          tabId,
        );
        await driver.actions().move({ origin: Origin.VIEWPORT, ...at }).doubleClick().perform();
        await driver.actions().keyDown(Key.CONTROL).sendKeys('c').keyUp(Key.CONTROL).perform();
        await driver.actions().sendKeys('expr 1 + ').perform();
        await driver.actions().keyDown(Key.CONTROL).keyDown(Key.SHIFT).sendKeys('v').keyUp(Key.SHIFT).keyUp(Key.CONTROL).perform();
        await driver.actions().sendKeys(Key.ENTER).perform();
        await waitForLine(driver, tabId, (l) => l === '43', 'the answer 43 to the pasted sum');
      });
    },
  },
  {
    name: 'a dropped connection shows the reconnect bar and Reconnect brings the shell back',
    async run({ driver }) {
      await withOpenTab(driver, 'drop', async (sshd, tabId) => {
        sshd.signalSessions('SIGKILL');
        const bar = await driver.wait(
          until.elementLocated(By.css(`.terminal-container[data-tab-id="${tabId}"] .terminal-disconnect-bar`)),
          15000,
          'no reconnect bar after the server side went',
        );
        assert.match(await bar.getText(), /Session disconnected/);
        await bar.findElement(By.xpath('.//button[normalize-space()="Reconnect"]')).click();
        const barOfTab = `.terminal-container[data-tab-id="${tabId}"] .terminal-disconnect-bar`;
        await driver.wait(async () => (await count(driver, barOfTab)) === 0, 15000, 'the bar stays');
        // Keys typed before the new shell is connected are not sent: wait for its prompt.
        await driver.wait(async () => {
          const lines = await screenLines(driver, tabId);
          const marker = lines.findIndex((l) => l.includes('--- reconnecting ---'));
          return marker >= 0 && lines.slice(marker + 1).some((l) => /\$$/.test(l));
        }, 20000, 'no prompt after the reconnect marker');
        await driver.wait(async () => (await count(driver, '.tab-status--connected')) === 1, 10000, 'not connected');
        // The known key is not asked about again.
        assert.equal(await count(driver, '.host-key-card'), 0);
        // The keyboard is back in the terminal without a click.
        await typeToFocus(driver, 'expr 50 - 8');
        await waitForLine(driver, tabId, (l) => l === '42', 'the answer 42 after reconnecting', 20000);
      });
    },
  },
  {
    name: 'a smaller window gives the remote shell a smaller terminal, all of it left of the scroll bar',
    async run({ driver }) {
      await withOpenTab(driver, 'resize', async (sshd, tabId) => {
        const before = await sttySize(driver, tabId);
        await driver.manage().window().setRect({ width: 950, height: 640 });
        const after = await sttySize(driver, tabId, before.text);
        assert.ok(after.rows < before.rows && after.cols < before.cols, `${before.text} became ${after.text}`);
        // The shell's idea of the size is the widget's own.
        const widget = await driver.executeScript(
          `const rows = document.querySelector('.terminal-container[data-tab-id="' + arguments[0] + '"] .xterm-rows');
           return rows.children.length;`,
          tabId,
        );
        assert.equal(after.rows, widget);
        await assertFitsBesideScrollBar(driver, tabId, after.cols);
      });
    },
  },
  {
    name: 'with session logging turned on in the settings the output lands in a log file',
    async run({ driver, home }) {
      await withSshd(async (sshd) => {
        const session = await withSavedSession(driver, sshd, 'logged');
        await driver.findElement(By.css('button[title="Settings"]')).click();
        const box = await driver.wait(until.elementLocated(By.id('settings-session-logging')), 10000);
        assert.equal(await box.isSelected(), false);
        await box.click();
        await driver.wait(async () => box.isSelected(), 5000, 'the logging box did not turn on');
        await driver.findElement(By.css('.dialog-close[aria-label="Close"]')).click();
        await driver.wait(async () => (await count(driver, '#settings-session-logging')) === 0, 5000);

        const tabId = await openSession(driver, sshd, session);
        const marker = `mark${Date.now()}`;
        // Split by quotes on the command line, whole only in the output.
        await typeLine(driver, tabId, `echo ${marker.slice(0, 4)}''${marker.slice(4)}`);
        await waitForLine(driver, tabId, (l) => l === marker, 'the marker');
        const logs = path.join(home, '.tarnowick', 'logs');
        let found = [];
        await driver
          .wait(async () => {
            found = filesBelow(logs).filter((f) => fs.readFileSync(f, 'utf8').split('\n').includes(marker));
            return found.length > 0;
          }, 10000)
          .catch(() => assert.fail(`no log under ${logs} holds the marker; files: ${filesBelow(logs).join(', ')}`));
        assert.equal(found.length, 1);
        assert.match(path.basename(found[0]), /\.log$/);
        // Never the password: the log holds what the terminal showed.
        assert.ok(!fs.readFileSync(found[0], 'utf8').includes(sshd.password));
      });
    },
  },
  {
    name: 'after the vault locks itself and is unlocked the tab reconnects under the same id',
    setup({ env }) {
      env.TARNOWICK_TEST_AUTO_LOCK_SECS = String(AUTO_LOCK_SECS);
    },
    async run({ driver }) {
      await withOpenTab(driver, 'locked', async (sshd, tabId) => {
        await typeLine(driver, tabId, 'expr 50 - 8');
        await waitForLine(driver, tabId, (l) => l === '42', 'the answer 42');
        // Idle past the limit: the next poll of the page finds the vault locked.
        await driver.wait(
          until.elementLocated(By.css('.master-password-screen')),
          (AUTO_LOCK_SECS + 8 + 10) * 1000,
          'the unlock screen did not come',
        );
        assert.equal(await count(driver, '.terminal-container'), 0);
        await unlock(driver);
        const container = await driver.wait(until.elementLocated(By.css('.terminal-container')), 10000);
        assert.equal(await container.getAttribute('data-tab-id'), tabId);
        await waitForPrompt(driver, tabId);
        await typeLine(driver, tabId, 'expr 60 - 9');
        await waitForLine(driver, tabId, (l) => l === '51', 'the answer 51 after unlocking');
        assert.equal(await count(driver, '.terminal-container'), 1);
      });
    },
  },
];

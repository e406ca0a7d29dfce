import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import webdriver from 'selenium-webdriver';
import { appProcesses, sleep } from './harness.mjs';
import { startSecretService } from './keyring_helpers.mjs';

const { By, Key, until } = webdriver;

const PASSWORD = 'correct horse 42';

async function waitForTitle(driver, text) {
  const title = await driver.wait(until.elementLocated(By.css('.master-password-title')), 15000, 'no vault screen');
  await driver.wait(async () => (await title.getText()) === text, 10000, `the vault screen is not "${text}"`);
}

async function waitForLayout(driver) {
  await driver.wait(until.elementLocated(By.id('product-name')), 15000, 'the layout did not appear');
  assert.equal((await driver.findElements(By.css('.master-password-screen'))).length, 0);
}

async function setRemember(driver, on) {
  const remember = await driver.findElement(By.css('.master-password-remember input[type="checkbox"]'));
  if ((await remember.isSelected()) !== on) await remember.click();
  assert.equal(await remember.isSelected(), on);
}

// Without the remembered key (remember off) a restart has to come back to the unlock screen.
async function setUp(driver, password, { remember = false } = {}) {
  await waitForTitle(driver, 'Set Master Password');
  await driver.findElement(By.css('input[placeholder="Enter password"]')).sendKeys(password);
  await driver.findElement(By.css('input[placeholder="Confirm password"]')).sendKeys(password);
  await setRemember(driver, remember);
  await driver.findElement(By.css('button.master-password-submit')).click();
  await waitForLayout(driver);
}

async function typeUnlock(driver, password, { remember = false } = {}) {
  const field = await driver.findElement(By.css('input[placeholder="Enter password"]'));
  await driver.wait(until.elementIsEnabled(field), 10000, 'the password field stayed disabled');
  await field.clear();
  await field.sendKeys(password);
  await setRemember(driver, remember);
  await driver.findElement(By.css('button.master-password-submit')).click();
}

async function errorShown(driver) {
  const box = await driver.wait(until.elementLocated(By.css('.master-password-error')), 10000, 'no error shown');
  return box.getText();
}

// The auto-unlock state as the settings show it, read once it is known.
async function autoUnlockShown(driver) {
  await driver.actions().keyDown(Key.CONTROL).sendKeys(',').keyUp(Key.CONTROL).perform();
  const value = await driver.wait(until.elementLocated(By.css('.settings-status-value')), 10000, 'no settings');
  let text = '';
  await driver.wait(
    async () => (text = await value.getAttribute('textContent')) !== '…',
    10000,
    'the state stayed unknown',
  );
  return text;
}

// Closes the window the way a user does and waits for the app to end.
async function closeApp(driver, driverPid) {
  const [app] = appProcesses(driverPid());
  assert.ok(app, 'the application process was not found');
  await driver.close();
  const deadline = Date.now() + 10000;
  while (appProcesses(driverPid()).includes(app)) {
    assert.ok(Date.now() < deadline, 'the application did not end when its window closed');
    await sleep(50);
  }
}

// Closes the app and starts it again.
async function restart({ driver, driverPid, reopen }) {
  await closeApp(driver, driverPid);
  return reopen();
}

// The back end's limit on one keychain call (5 s), plus generous room for the unlock itself:
// a keychain that never answers must not keep the layout away.
const KEYCHAIN_LIMIT_MS = 5000;
const UNLOCK_ROOM_MS = 10000;

export const tests = [
  {
    name: 'auto-unlock with a real Secret Service opens the vault by itself at the next start',
    async run(ctx) {
      const keyring = await startSecretService();
      try {
        // The first run started without the keyring; the app reads its bus at start.
        Object.assign(ctx.env, keyring.env);
        const withKeyring = await restart(ctx);
        await setUp(withKeyring, PASSWORD, { remember: true });
        const marker = path.join(ctx.home, '.tarnowick', 'session.key');
        assert.equal(fs.readFileSync(marker, 'utf8'), '{"backend":"keychain"}');
        assert.equal(await autoUnlockShown(withKeyring), 'On');

        const again = await restart({ ...ctx, driver: withKeyring });
        await waitForLayout(again);
        assert.equal((await again.findElements(By.css('.master-password-title'))).length, 0);
        // The app ends before its session bus does.
        await closeApp(again, ctx.driverPid);
      } finally {
        await keyring.stop();
      }
    },
  },
  {
    name: 'without any keyring an unlock with "Remember on this device" says so promptly and goes on to the layout',
    async run(ctx) {
      await setUp(ctx.driver, PASSWORD);
      // No session bus given (nor a runtime directory that may hold one): what the library
      // finds by itself on the test display has no Secret Service.
      delete ctx.env.DBUS_SESSION_BUS_ADDRESS;
      delete ctx.env.XDG_RUNTIME_DIR;
      const again = await restart(ctx);
      await waitForTitle(again, 'Enter Master Password');
      const started = Date.now();
      await typeUnlock(again, PASSWORD, { remember: true });
      const box = await again.wait(
        until.elementLocated(By.css('.master-password-error')),
        KEYCHAIN_LIMIT_MS + UNLOCK_ROOM_MS,
        'the screen waited for the keychain beyond its time limit',
      );
      const took = Date.now() - started;
      assert.ok(took < KEYCHAIN_LIMIT_MS + UNLOCK_ROOM_MS, `the unlock took ${took} ms`);
      // The keychain's own reason, not a made-up one.
      assert.match(await box.getText(), /^Not remembered on this device: \S/);
      // The remember failed, so nothing was marked as remembered.
      assert.equal(fs.existsSync(path.join(ctx.home, '.tarnowick', 'session.key')), false);
      await again.findElement(By.xpath('//button[normalize-space()="Continue"]')).click();
      await waitForLayout(again);
      assert.equal(await autoUnlockShown(again), 'Off');
    },
  },
  {
    name: 'set-up on first start, unlock screen after a restart, unlock opens the layout',
    async run(ctx) {
      await setUp(ctx.driver, PASSWORD);
      assert.ok(fs.existsSync(path.join(ctx.home, '.tarnowick', 'master.json')));
      const again = await restart(ctx);
      await waitForTitle(again, 'Enter Master Password');
      await typeUnlock(again, PASSWORD);
      await waitForLayout(again);
    },
  },
  {
    name: 'a wrong password is refused and the guessing limit shows the back end text',
    async run(ctx) {
      await setUp(ctx.driver, PASSWORD);
      const again = await restart(ctx);
      await waitForTitle(again, 'Enter Master Password');
      await typeUnlock(again, 'not the password');
      assert.equal(await errorShown(again), 'Wrong password. Try again.');
      // The field was cleared; a second guess right away meets the back end's wait.
      const field = await again.findElement(By.css('input[placeholder="Enter password"]'));
      await again.wait(until.elementIsEnabled(field), 10000, 'the password field stayed disabled');
      assert.equal(await field.getAttribute('value'), '');
      // The wait after n failures is 2^n s: a guess that came later than that on a loaded
      // machine is counted as one more wrong password, and the next guess meets a longer wait.
      let shown = '';
      const limited = async () => /^Too many/.test((shown = await errorShown(again)));
      for (let guess = 0; guess < 4; guess++) {
        await again.wait(until.elementIsEnabled(field), 20000, 'the password field stayed disabled');
        await typeUnlock(again, `another wrong one ${guess}`);
        if (await again.wait(limited, 6000).catch(() => false)) break;
      }
      assert.match(shown, /^Too many failed attempts\. Please wait \d+ seconds\.$/, 'the guessing limit text changed');
      await waitForTitle(again, 'Enter Master Password');
      // After the wait (the refused guess was not counted) the right password still opens the vault.
      await sleep(1000 * Number(shown.match(/\d+/)[0]) + 500);
      await typeUnlock(again, PASSWORD);
      await waitForLayout(again);
    },
  },
  {
    name: 'a password changed in the settings unlocks after a restart, the old one no longer does',
    async run(ctx) {
      const NEW = 'a brand new secret 7';
      const { driver } = ctx;
      await setUp(driver, PASSWORD);
      await driver.actions().keyDown(Key.CONTROL).sendKeys(',').keyUp(Key.CONTROL).perform();
      const change = await driver.wait(
        until.elementLocated(By.xpath('//button[normalize-space()="Change password"]')),
        10000,
        'the settings did not show the Master Password section',
      );
      await change.click();
      await driver.wait(until.elementLocated(By.id('mp-current')), 10000, 'no change form').sendKeys(PASSWORD);
      await driver.findElement(By.id('mp-new')).sendKeys(NEW);
      await driver.findElement(By.id('mp-confirm')).sendKeys(NEW);
      await driver.findElement(By.xpath('//button[contains(@class,"settings-btn--primary") and normalize-space()="Change password"]')).click();
      const done = 'Master password updated. Saved credentials were re-encrypted.';
      let shown = [];
      await driver
        .wait(async () => {
          const boxes = await driver.findElements(By.css('.settings-result'));
          shown = await Promise.all(boxes.map((b) => b.getText()));
          return shown.includes(done) || shown.some((t) => t !== '' && !t.startsWith('After this'));
        }, 15000)
        .catch(() => {});
      assert.deepEqual(shown, [done]);

      const again = await restart(ctx);
      await waitForTitle(again, 'Enter Master Password');
      await typeUnlock(again, PASSWORD);
      assert.equal(await errorShown(again), 'Wrong password. Try again.');
      // past the guessing limit's wait for one failed attempt
      await sleep(2500);
      await typeUnlock(again, NEW);
      await waitForLayout(again);
    },
  },
];

import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import webdriver from 'selenium-webdriver';
import { ARTIFACTS, appProcesses, invoke, sleep } from './harness.mjs';

const { By, Key, until } = webdriver;
const PASSWORD = 'frame-e2e-passphrase';

// Past the vault gate: on a first run set the password up through the bridge and reload;
// then unlock on the unlock screen (not remembered, so no keyring is involved).
async function enterApp(driver, { firstRun }) {
  await driver.wait(() => driver.executeScript('return typeof window.__tarnowickInvoke === "function";'), 10000);
  if (firstRun) {
    const answer = await invoke(driver, 'setup_master_password', { password: PASSWORD, hint: null });
    assert.equal(answer.ok, true, `set-up failed: ${answer.error}`);
    await driver.navigate().refresh();
  }
  const field = await driver.wait(
    until.elementLocated(By.css('.master-password-form input[type="password"]')),
    15000,
    'the unlock screen did not show',
  );
  const remember = await driver.findElement(By.css('.master-password-remember input'));
  if (await remember.isSelected()) await remember.click();
  await field.sendKeys(PASSWORD, Key.ENTER);
  return driver.wait(until.elementLocated(By.id('product-name')), 15000, 'the welcome screen did not show');
}

// Ends the app by closing its window, the way a user quits, so the page storage is flushed.
async function closeCleanly(driver, driverPid) {
  const [app] = appProcesses(driverPid());
  assert.ok(app, 'the application process was not found');
  await driver.close();
  const deadline = Date.now() + 10000;
  while (appProcesses(driverPid()).includes(app)) {
    assert.ok(Date.now() < deadline, 'the application did not end when its window closed');
    await sleep(50);
  }
}

const pressCtrl = (driver, key) => driver.actions().keyDown(Key.CONTROL).sendKeys(key).keyUp(Key.CONTROL).perform();
const dialogCount = (driver) => driver.executeScript('return document.querySelectorAll(".dialog-overlay").length;');
const sidebarWidth = (driver) =>
  driver.executeScript('return document.querySelector(".sidebar-box").getBoundingClientRect().width;');

export const tests = [
  {
    name: 'the layout shows the sidebar and the welcome screen, without a status bar while no tab is open',
    async run({ driver }) {
      const name = await enterApp(driver, { firstRun: true });
      assert.equal(await name.getText(), 'Tarnowick');
      const sidebar = await driver.findElement(By.css('.sidebar-box .sidebar-header'));
      assert.equal(await sidebar.getText(), 'Tarnowick');
      assert.equal(await sidebarWidth(driver), 260);
      assert.ok(await driver.findElement(By.css('.resize-handle')).isDisplayed());
      assert.ok(await driver.findElement(By.css('.main .content .welcome')).isDisplayed());
      assert.equal((await driver.findElements(By.css('.status-bar'))).length, 0);
      fs.mkdirSync(ARTIFACTS, { recursive: true });
      fs.writeFileSync(path.join(ARTIFACTS, 'frame-layout.png'), await driver.takeScreenshot(), 'base64');
    },
  },
  {
    name: 'choosing the light app theme in the settings switches the document to aero',
    async run({ driver }) {
      await enterApp(driver, { firstRun: true });
      const token = () =>
        driver.executeScript(
          `const s = getComputedStyle(document.documentElement);
           return { bg: s.getPropertyValue('--color-bg-base').trim(), body: getComputedStyle(document.body).backgroundColor };`,
        );
      const dark = await token();
      assert.equal(await driver.executeScript('return document.documentElement.getAttribute("data-theme");'), null);
      await pressCtrl(driver, ',');
      await driver.wait(until.elementLocated(By.id('settings-ui-theme')), 5000, 'the settings did not open');
      await driver.findElement(By.css('#settings-ui-theme option[value="aero"]')).click();
      await driver.wait(
        () => driver.executeScript('return document.documentElement.getAttribute("data-theme") === "aero";'),
        5000,
        'data-theme did not become aero',
      );
      // The terminal follows the app theme.
      assert.equal(await driver.findElement(By.id('settings-terminal-theme')).getAttribute('value'), 'aero-light');
      const light = await token();
      assert.equal(dark.bg, '#232334');
      assert.equal(light.bg, '#f0f2f5');
      assert.notEqual(light.body, dark.body);
    },
  },
  {
    name: 'a sidebar width set by dragging survives a restart',
    async run({ driver, driverPid, reopen }) {
      await enterApp(driver, { firstRun: true });
      const handle = await driver.findElement(By.css('.resize-handle'));
      const rect = await handle.getRect();
      // Grab the strip above its collapse button and pull it 120 px to the right.
      const x = Math.round(rect.x + rect.width / 2);
      const y = Math.round(rect.y + 40);
      await driver
        .actions()
        .move({ x, y })
        .press()
        .move({ x: x + 60, y, duration: 100 })
        .move({ x: x + 120, y, duration: 100 })
        .release()
        .perform();
      await driver.wait(async () => (await sidebarWidth(driver)) === 380, 5000, 'the drag did not resize the sidebar');
      assert.equal(await driver.executeScript('return localStorage.getItem("tarnowick-sidebar-width");'), '380');
      await closeCleanly(driver, driverPid);
      const again = await reopen();
      await enterApp(again, { firstRun: false });
      assert.equal(await sidebarWidth(again), 380);
    },
  },
  {
    name: 'the settings stay open on Escape and close on a backdrop press; the shortcuts close on Escape',
    async run({ driver }) {
      await enterApp(driver, { firstRun: true });
      await pressCtrl(driver, ',');
      await driver.wait(until.elementLocated(By.id('settings-ui-theme')), 5000, 'the settings did not open');
      await driver.actions().sendKeys(Key.ESCAPE).perform();
      await sleep(300);
      assert.equal(await dialogCount(driver), 1, 'Escape closed the settings');
      // A press on the dimmed backdrop, well away from the dialog box.
      await driver.actions().move({ x: 20, y: 20 }).press().release().perform();
      await driver.wait(async () => (await dialogCount(driver)) === 0, 5000, 'a backdrop press left the settings open');

      await pressCtrl(driver, '/');
      await driver.wait(until.elementLocated(By.css('.shortcuts-section')), 5000, 'the shortcuts did not open');
      await driver.actions().sendKeys(Key.ESCAPE).perform();
      await driver.wait(async () => (await dialogCount(driver)) === 0, 5000, 'Escape left the shortcuts open');
    },
  },
];

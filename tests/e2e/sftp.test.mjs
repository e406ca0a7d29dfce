import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { By, Key, until } from 'selenium-webdriver';
import { countCss as count } from './harness.mjs';
import { PANEL, connectSftp, sftpServerPids, sftpState, typePath, waitForState, withRemoteFolder } from './sftp_helpers.mjs';
import { typeLine, waitForLine, withOpenTab } from './terminal.test.mjs';

// Names in the listing, in shown order.
function listed(driver) {
  return driver.executeScript(
    `return [...document.querySelectorAll('${PANEL} .sftp-entries .sftp-entry-name')].map((n) => n.textContent);`,
  );
}

async function waitForListing(driver, test, what) {
  let last = [];
  await driver
    .wait(async () => test((last = await listed(driver))), 15000)
    .catch(() => assert.fail(`the listing never showed ${what}; it shows ${JSON.stringify(last)}`));
}

function entry(driver, name) {
  return driver.findElement(
    By.xpath(`//div[contains(@class,"sftp-panel")]//div[@role="option"][.//span[contains(@class,"sftp-entry-name") and text()="${name}"]]`),
  );
}

// Selects the entry and opens it with Enter. Where opening by mouse is not the point, this
// leaves out the double click, which a loaded machine can let through as two single clicks.
async function openByKeys(driver, name) {
  await entry(driver, name).click();
  await driver.findElement(By.css(`${PANEL} [role="listbox"]`)).sendKeys(Key.ENTER);
}

function button(driver, label) {
  return driver.findElement(By.css(`${PANEL} button[aria-label="${label}"]`));
}

async function shownPath(driver) {
  return driver.findElement(By.css(`${PANEL} .sftp-path-display`)).getAttribute('title');
}

export const tests = [
  {
    name: 'the browser opens on "Connect SFTP", enters a folder, and creates, renames and deletes a folder in it',
    async run({ driver }) {
      await withRemoteFolder({ 'inner/readme.txt': 'hello\n', 'top.log': 'x' }, async (root) => {
        await withOpenTab(driver, 'sftp', async () => {
          assert.equal(await sftpState(driver), 'closed');
          await connectSftp(driver);
          await typePath(driver, root);
          await waitForListing(driver, (names) => names.join() === 'inner,top.log', 'the made folder');
          await driver.actions({ async: true }).doubleClick(await entry(driver, 'inner')).perform();
          await waitForListing(driver, (names) => names.join() === 'readme.txt', 'the inner folder');
          assert.equal(await shownPath(driver), `${root}/inner\nClick to edit or paste a path`);

          await button(driver, 'New folder').click();
          const name = await driver.wait(until.elementLocated(By.css(`${PANEL} input[placeholder="New folder name"]`)), 5000);
          await name.sendKeys('made', Key.ENTER);
          await waitForListing(driver, (names) => names.includes('made'), 'the new folder');
          assert.ok(fs.statSync(path.join(root, 'inner', 'made')).isDirectory());

          await entry(driver, 'made').click();
          await entry(driver, 'made').findElement(By.css('button[aria-label="Rename"]')).click();
          const rename = await driver.wait(until.elementLocated(By.css(`${PANEL} input[aria-label="New name"]`)), 5000);
          // the input opens with the old name selected: typing replaces it
          await rename.sendKeys('renamed', Key.ENTER);
          await waitForListing(driver, (names) => names.join() === 'renamed,readme.txt', 'the renamed folder');
          assert.deepEqual(fs.readdirSync(path.join(root, 'inner')).sort(), ['readme.txt', 'renamed']);

          await entry(driver, 'renamed').click();
          await driver.findElement(By.css(`${PANEL} [role="listbox"]`)).sendKeys(Key.DELETE);
          const confirm = await driver.wait(until.elementLocated(By.css(`${PANEL} .sftp-confirm`)), 5000);
          assert.equal(await confirm.findElement(By.css('.sftp-confirm-text')).getText(), 'Delete "renamed"?');
          await confirm.findElement(By.xpath('.//button[text()="Delete"]')).click();
          await driver.wait(until.elementLocated(By.xpath('//div[contains(@class,"sftp-flash") and text()="Deleted 1 item"]')), 10000);
          await waitForListing(driver, (names) => names.join() === 'readme.txt', 'the folder without the deleted one');
          assert.deepEqual(fs.readdirSync(path.join(root, 'inner')), ['readme.txt']);
        });
      });
    },
  },
  {
    name: 'keys copy a file into another folder and cut-and-paste moves a second one there',
    async run({ driver }) {
      await withRemoteFolder({ 'a.txt': 'first\n', 'b.txt': 'second\n', 'dest/keep': '' }, async (root) => {
        await withOpenTab(driver, 'paste', async () => {
          await connectSftp(driver);
          await typePath(driver, root);
          await waitForListing(driver, (names) => names.join() === 'dest,a.txt,b.txt', 'the made folder');
          const listbox = await driver.findElement(By.css(`${PANEL} [role="listbox"]`));
          await entry(driver, 'a.txt').click();
          await listbox.sendKeys(Key.chord(Key.CONTROL, 'c'));
          await driver.wait(until.elementLocated(By.xpath('//span[contains(@class,"sftp-clipboard-badge") and text()="1 copied"]')), 5000);
          await openByKeys(driver, 'dest');
          await waitForListing(driver, (names) => names.join() === 'keep', 'the destination');
          await driver.findElement(By.css(`${PANEL} [role="listbox"]`)).sendKeys(Key.chord(Key.CONTROL, 'v'));
          await waitForListing(driver, (names) => names.join() === 'a.txt,keep', 'the copied file');
          assert.equal(fs.readFileSync(path.join(root, 'dest', 'a.txt'), 'utf8'), 'first\n');
          assert.ok(fs.existsSync(path.join(root, 'a.txt')));

          await button(driver, 'Go back').click();
          await waitForListing(driver, (names) => names.join() === 'dest,a.txt,b.txt', 'the folder again');
          await entry(driver, 'b.txt').click();
          await driver.findElement(By.css(`${PANEL} [role="listbox"]`)).sendKeys(Key.chord(Key.CONTROL, 'x'));
          await driver.wait(until.elementLocated(By.xpath('//span[contains(@class,"sftp-clipboard-badge") and text()="1 cut"]')), 5000);
          await openByKeys(driver, 'dest');
          await waitForListing(driver, (names) => names.join() === 'a.txt,keep', 'the destination again');
          await driver.findElement(By.css(`${PANEL} [role="listbox"]`)).sendKeys(Key.chord(Key.CONTROL, 'v'));
          await waitForListing(driver, (names) => names.join() === 'a.txt,b.txt,keep', 'the moved file');
          assert.equal(fs.readFileSync(path.join(root, 'dest', 'b.txt'), 'utf8'), 'second\n');
          assert.equal(fs.existsSync(path.join(root, 'b.txt')), false);
          // a cut clipboard is spent by its paste
          assert.equal(await count(driver, `${PANEL} .sftp-clipboard-badge`), 0);
        });
      });
    },
  },
  {
    name: 'the terminal follows the browser into a folder, and the browser follows a cd in the terminal',
    async run({ driver }) {
      await driver.executeScript(
        `localStorage.setItem('tarnowick-settings', JSON.stringify({ follow_terminal_from_sftp: true, follow_sftp_from_terminal: true }));`,
      );
      await withRemoteFolder({ 'a b/deeper': null, other: null }, async (root) => {
        await withOpenTab(driver, 'follow', async (_sshd, tabId) => {
          await connectSftp(driver);
          await typePath(driver, root);
          await waitForListing(driver, (names) => names.join() === 'a b,other', 'the made folder');
          await openByKeys(driver, 'a b');
          await waitForListing(driver, (names) => names.join() === 'deeper', 'the folder with a blank');
          await typeLine(driver, tabId, 'pwd');
          await waitForLine(driver, tabId, (l) => l === `${root}/a b`, 'the followed folder');

          await typeLine(driver, tabId, `cd ${root}/other`);
          await driver
            .wait(async () => (await shownPath(driver)) === `${root}/other\nClick to edit or paste a path`, 15000)
            .catch(async () => assert.fail(`the browser shows ${await shownPath(driver)}`));
          await waitForListing(driver, (names) => names.length === 0, 'the empty folder');
          assert.equal(await count(driver, `${PANEL} .sftp-empty`), 1);
        });
      });
    },
  },
  {
    name: 'a killed SFTP server side shows the loss, and "Retry SFTP" opens the browser again',
    async run({ driver }) {
      await withRemoteFolder({ kept: null }, async (root) => {
        await withOpenTab(driver, 'loss', async (sshd) => {
          await connectSftp(driver);
          await typePath(driver, root);
          await waitForListing(driver, (names) => names.join() === 'kept', 'the made folder');
          const servers = sftpServerPids(sshd);
          assert.equal(servers.length, 1, `one SFTP server process expected, found ${servers}`);
          process.kill(servers[0], 'SIGKILL');

          await button(driver, 'Refresh').click();
          await waitForState(driver, 'disconnected');
          const banner = await driver.findElement(By.css(`${PANEL} .sftp-banner-text`)).getText();
          assert.equal(banner, 'SFTP disconnected. Your files and edits are preserved.');
          // the terminal itself stays connected
          assert.equal(await count(driver, '.tab-status--connected'), 1);

          await driver.findElement(By.xpath('//div[contains(@class,"sftp-banner")]//button[text()="Retry SFTP"]')).click();
          await waitForState(driver, 'ready');
          await waitForListing(driver, (names) => names.join() === 'kept', 'the same folder after the reopen');
          assert.equal(sftpServerPids(sshd).length, 1);
        });
      });
    },
  },
];

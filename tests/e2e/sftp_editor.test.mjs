import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { By, Key, until } from 'selenium-webdriver';
import { countCss as count } from './harness.mjs';
import { browseTo, remoteFolder, sftpServerPids, sshRun } from './sftp_helpers.mjs';
import { withOpenTab } from './terminal.test.mjs';

export async function entry(driver, remotePath) {
  return driver.wait(until.elementLocated(By.css(`[data-path="${remotePath}"]`)), 10000, `no entry ${remotePath}`);
}

// Kills the process that serves SFTP to the tab.
function killSftpServer(sshd) {
  const servers = sftpServerPids(sshd);
  assert.equal(servers.length, 1, `SFTP servers below sshd: ${servers}`);
  process.kill(servers[0], 'SIGKILL');
}

// Every policy violation of the page from now on, kept on the window for the test to read.
function recordPolicyViolations(driver) {
  return driver.executeScript(`
    window.__policyViolations = [];
    document.addEventListener('securitypolicyviolation', (e) =>
      window.__policyViolations.push(e.violatedDirective + ' ' + e.blockedURI));`);
}

export const tests = [
  {
    name: 'a remote file is edited in Monaco and saved, and its language workers load from the app under the policy',
    async run({ driver }) {
      await withOpenTab(driver, 'sftp-editor', async (sshd) => {
        const original = '{\n  "name": "tarnowick"\n}\n';
        const dir = remoteFolder({ 'settings.json': original, 'broken.js': 'const = 1;\n' });
        try {
          await recordPolicyViolations(driver);
          await browseTo(driver, dir);
          // Monaco's set-up runs when its module is first imported: not before a file is opened
          const monacoLoaded = () => driver.executeScript('return window.MonacoEnvironment !== undefined;');
          assert.equal(await monacoLoaded(), false);
          await driver.actions({ async: true }).doubleClick(await entry(driver, `${dir}/settings.json`)).perform();
          const lines = await driver.wait(until.elementLocated(By.css('.remote-editor .monaco-editor .view-lines')), 20000, 'Monaco did not show');
          await driver.wait(async () => (await lines.getText()).includes('tarnowick'), 10000, 'the file text is not in the editor');
          assert.equal(await driver.findElement(By.css('.remote-editor-language')).getText(), 'JSON');
          assert.equal(await monacoLoaded(), true);

          // Text after the closing brace is a JSON error only the JSON worker can report.
          await lines.click();
          await driver.actions().keyDown(Key.CONTROL).sendKeys(Key.END).keyUp(Key.CONTROL).sendKeys('oops').perform();
          await driver.wait(async () => (await count(driver, '.remote-editor .squiggly-error')) > 0, 15000, 'the JSON worker reported nothing');
          assert.equal(await driver.findElement(By.css('.remote-editor-dirty')).getText(), '*');

          await driver.actions().keyDown(Key.CONTROL).sendKeys('s').keyUp(Key.CONTROL).perform();
          await driver.wait(async () => (await count(driver, '.remote-editor-dirty')) === 0, 10000, 'the save did not finish');
          assert.equal(sshRun(sshd, `cat '${dir}/settings.json'`).toString('utf8'), `${original}oops`);
          assert.deepEqual(await driver.executeScript('return window.__policyViolations;'), []);

          await driver.findElement(By.css('button[aria-label="Close editor"]')).click();
          await driver.wait(async () => (await count(driver, '.remote-editor')) === 0, 5000, 'the editor did not close');

          // The TypeScript worker, the largest, reports the syntax error of a script.
          await driver.actions({ async: true }).doubleClick(await entry(driver, `${dir}/broken.js`)).perform();
          await driver.wait(async () => (await count(driver, '.remote-editor .squiggly-error')) > 0, 20000, 'the TypeScript worker reported nothing');
          assert.equal(await driver.findElement(By.css('.remote-editor-language')).getText(), 'JAVASCRIPT');
          assert.deepEqual(await driver.executeScript('return window.__policyViolations;'), []);
        } finally {
          fs.rmSync(dir, { recursive: true, force: true });
        }
      });
    },
  },
  {
    name: 'edits stay in the editor while SFTP is lost, saving waits for "Retry SFTP", and the text typed meanwhile is saved',
    async run({ driver }) {
      await withOpenTab(driver, 'sftp-editor-lost', async (sshd) => {
        const dir = remoteFolder({ 'notes.txt': 'first line\n' });
        try {
          await browseTo(driver, dir);
          await driver.actions({ async: true }).doubleClick(await entry(driver, `${dir}/notes.txt`)).perform();
          const lines = await driver.wait(until.elementLocated(By.css('.remote-editor .monaco-editor .view-lines')), 20000, 'Monaco did not show');
          await driver.wait(async () => (await lines.getText()).includes('first line'), 10000);
          await lines.click();
          await driver.actions().keyDown(Key.CONTROL).sendKeys(Key.END).keyUp(Key.CONTROL).sendKeys('typed offline').perform();

          killSftpServer(sshd);
          // the save finds the channel gone: the browser resets and the editor keeps the text
          await driver.actions().keyDown(Key.CONTROL).sendKeys('s').keyUp(Key.CONTROL).perform();
          const status = await driver.wait(until.elementLocated(By.css('.remote-editor-status')), 15000, 'no status line');
          assert.equal(
            await status.getText(),
            'SFTP disconnected. Your edits are preserved; saving is available after reconnection.',
          );
          // Monaco draws blanks as no-break spaces
          let shown = '';
          await driver
            .wait(async () => (shown = (await lines.getAttribute('textContent')).replace(/\u00a0/g, ' ')).includes('typed offline'), 5000)
            .catch(() => assert.fail(`the editor shows ${JSON.stringify(shown)}`));
          // the loss arrived as this save's own answer, so it is reported too
          const failed = await driver.findElement(By.css('.remote-editor-save-error')).getText();
          assert.ok(failed.startsWith('Failed to save: SFTP_CONNECTION_LOST: '), failed);
          assert.equal(await driver.findElement(By.css('.remote-editor-dirty')).getText(), '*');
          const save = await driver.findElement(By.xpath('//div[contains(@class,"editor-header")]//button[text()="Save"]'));
          assert.equal(await save.isEnabled(), false);
          assert.equal(fs.readFileSync(path.join(dir, 'notes.txt'), 'utf8'), 'first line\n');

          // "Retry SFTP" of the browser stays reachable beside the editor; the file is not read
          // again, so the text typed offline is what gets saved
          await driver.findElement(By.xpath('//button[text()="Retry SFTP"]')).click();
          await driver
            .wait(async () => (await count(driver, '.remote-editor-status')) === 0, 15000)
            .catch(async () => {
              const state = await driver.executeScript(
                'const p = document.querySelector(".sftp-panel"); return [p?.dataset.sftpState, p?.querySelector(".sftp-banner")?.textContent];',
              );
              assert.fail(`SFTP did not come back: ${JSON.stringify(state)}`);
            });
          await driver.wait(until.elementIsEnabled(save), 5000, 'Save stays disabled');
          await save.click();
          await driver.wait(async () => (await count(driver, '.remote-editor-dirty')) === 0, 10000, 'the save did not finish');
          assert.equal(sshRun(sshd, `cat '${dir}/notes.txt'`).toString('utf8'), 'first line\ntyped offline');
        } finally {
          fs.rmSync(dir, { recursive: true, force: true });
        }
      });
    },
  },
];

import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { By, until } from 'selenium-webdriver';
import { countCss as count, countXpath, sleep } from './harness.mjs';
import { TEST_USER } from './sshd_helpers.mjs';
import { withOpenTab } from './terminal.test.mjs';

// The back end's crontab tests take the same lock: the test user's crontab is one file.
const CRONTAB_LOCK = '/tmp/tarnowick-test-crontab.lock';

function remoteCrontab() {
  try {
    return execFileSync('crontab', ['-l', '-u', TEST_USER], { encoding: 'utf8', stdio: ['ignore', 'pipe', 'ignore'] });
  } catch {
    return null; // no crontab
  }
}

// Holds the lock (a flock child that waits on its stdin) with the crontab emptied.
async function withCrontabLock(run) {
  const holder = spawn('flock', [CRONTAB_LOCK, 'sh', '-c', `crontab -r -u ${TEST_USER} 2>/dev/null; echo locked; cat`], {
    stdio: ['pipe', 'pipe', 'ignore'],
  });
  await new Promise((resolve, reject) => {
    holder.stdout.once('data', resolve);
    holder.once('exit', () => reject(new Error('the crontab lock holder ended')));
  });
  try {
    await run();
  } finally {
    try {
      execFileSync('crontab', ['-r', '-u', TEST_USER], { stdio: 'ignore' });
    } catch {
      // already empty
    }
    holder.stdin.end();
  }
}

async function openTool(driver, title) {
  await driver.findElement(By.css(`.right-panel-tab[title="${title}"]`)).click();
}

const stripOf = (tabId) => `.terminal-wrapper:has(.terminal-container[data-tab-id="${tabId}"]) .monitor-strip`;

function stripTooltip(driver, tabId, label) {
  return driver.executeScript(
    `const strip = document.querySelector(arguments[0]);
     const cell = strip && [...strip.querySelectorAll('.monitor-cell')]
       .find((c) => c.querySelector('.monitor-label').textContent === arguments[1]);
     return cell ? cell.title : null;`,
    stripOf(tabId),
    label,
  );
}

export const tests = [
  {
    name: "the monitor strip shows the server's values, dims when a poll fails and recovers by itself",
    async run({ driver }) {
      await withOpenTab(driver, 'strip', async (sshd, tabId) => {
        const hostname = execFileSync('hostname', { encoding: 'utf8' }).trim();
        let up = null;
        await driver.wait(async () => (up = await stripTooltip(driver, tabId, 'UP')) !== null, 15000, 'no UP cell');
        assert.match(up, new RegExp(`^Uptime: .+\\nHostname: ${hostname}\\nKernel: .+\\nProcesses: \\d+$`));
        assert.match(await stripTooltip(driver, tabId, 'CPU'), /^CPU: \d+\.\d%\nLoad: [\d.]+ \/ [\d.]+ \/ [\d.]+$/);
        // The server side goes: the next poll fails and the strip keeps its values, dimmed.
        sshd.signalSessions('SIGKILL');
        const stale = `${stripOf(tabId)}.monitor-strip--stale`;
        await driver.wait(async () => (await count(driver, stale)) === 1, 15000, 'the strip was not dimmed');
        const title = await driver.findElement(By.css(stale)).getAttribute('title');
        assert.match(title, /^Metrics may be stale — last poll failed: /);
        await driver.findElement(By.xpath('//div[contains(@class,"terminal-disconnect-bar")]//button[normalize-space()="Reconnect"]')).click();
        await driver.wait(async () => (await count(driver, stale)) === 0, 30000, 'the strip stayed dimmed');
        assert.equal(await count(driver, stripOf(tabId)), 1);
      });
    },
  },
  {
    name: 'a job added in the crontab panel is in the crontab of the server',
    async run({ driver }) {
      await withCrontabLock(async () => {
        await withOpenTab(driver, 'cron', async () => {
          await openTool(driver, 'Cron Jobs');
          // Counted in the page: the panel re-renders while it loads, and the driver's own
          // lookup can catch a node on its way out.
          const addXpath = '//button[normalize-space()="Add your first cron job"]';
          await driver.wait(async () => (await countXpath(driver, addXpath)) === 1, 15000, 'no empty crontab shown');
          await driver.findElement(By.xpath(addXpath)).click();
          const command = await driver.findElement(By.css('.cron-card input[placeholder="/path/to/command --flags"]'));
          await command.sendKeys('echo from-tarnowick');
          await driver.findElement(By.css('.crontab-save')).click();
          await driver.wait(() => remoteCrontab() === '0 * * * * echo from-tarnowick\n', 15000, 'not in crontab -l');
          // The panel reads the saved table back: the new card already shows its line before the
          // save, so wait for the reloaded, clean state (Save disabled and no longer saving).
          const savedLine = '//div[@class="cron-card-line" and normalize-space(.)="cron: 0 * * * *"]';
          const reloaded = '//button[contains(@class,"crontab-save") and @disabled and normalize-space()="Save"]';
          await driver.wait(
            async () => (await countXpath(driver, reloaded)) === 1 && (await countXpath(driver, savedLine)) === 1,
            15000,
            'saved table not read back',
          );
          assert.equal(await count(driver, '.cron-card'), 1);
        });
      });
    },
  },
  {
    name: 'a process stopped from the process panel is gone from the server and from the list',
    async run({ driver }) {
      await withOpenTab(driver, 'processes', async () => {
        const uid = Number(execFileSync('id', ['-u', TEST_USER], { encoding: 'utf8' }));
        const sleeper = spawn('sleep', ['3172'], { uid, stdio: 'ignore' });
        const ended = new Promise((resolve) => sleeper.once('exit', (code, signal) => resolve(signal)));
        try {
          await openTool(driver, 'Processes');
          const filter = await driver.wait(until.elementLocated(By.css('.process-filter input')), 10000);
          await filter.sendKeys('sleep 3172');
          const stop = await driver.wait(
            until.elementLocated(By.css(`.process-stop[title="Stop process ${sleeper.pid}"]`)),
            20000,
            'the process is not listed',
          );
          await stop.click();
          await driver.findElement(By.xpath('//button[normalize-space()="Stop (SIGTERM)"]')).click();
          const notice = await driver.wait(until.elementLocated(By.css('.process-notice--success')), 10000);
          assert.equal(await notice.getText(), `Signal TERM sent to process ${sleeper.pid}`);
          assert.equal(await Promise.race([ended, sleep(5000).then(() => 'still running')]), 'SIGTERM');
          await driver.wait(
            async () => (await count(driver, `.process-stop[title="Stop process ${sleeper.pid}"]`)) === 0,
            15000,
            'the process stays listed',
          );
        } finally {
          sleeper.kill('SIGKILL');
        }
      });
    },
  },
];

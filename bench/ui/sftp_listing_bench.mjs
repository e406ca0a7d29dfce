// Measures the SFTP browser with a large folder through the real window, by hand (not part of
// any suite):
//   node bench/ui/sftp_listing_bench.mjs [--entries 10000] [--frames 240]
// 1. listing: the time from Enter in the path input until the toolbar counts every file, and
//    the longest gap between animation frames meanwhile (the time the window stood still);
// 2. scrolling: frame gaps while the listing is scrolled through from top to bottom;
// 3. the reference: the same rows put into the document all at once, as a plain list would.
// Needs root (the test sshd) and build/tarnowick-automation.

import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { By, Key, until } from 'selenium-webdriver';
import { TEST_USER } from '../../tests/e2e/sshd_helpers.mjs';
import { withOpenTab } from '../../tests/e2e/terminal.test.mjs';
import { numberOption, percentile, runBench, withBenchWindow } from './window.mjs';

const option = numberOption;
const ENTRIES = option('entries', 10000);
const FRAMES = option('frames', 240);

function makeFolder() {
  const home = execFileSync('getent', ['passwd', TEST_USER], { encoding: 'utf8' }).split(':')[5];
  const root = path.join(home, `bench-sftp-${process.pid}`);
  fs.mkdirSync(root, { recursive: true });
  for (let i = 0; i < ENTRIES; i++) fs.writeFileSync(path.join(root, `file-${String(i).padStart(6, '0')}.txt`), '');
  execFileSync('chown', ['-R', `${TEST_USER}:`, root]);
  return root;
}

// Starts recording the gaps between animation frames in the page.
const START_FRAMES = `
  window.__gaps = [];
  let last = performance.now();
  const tick = (now) => { window.__gaps.push(now - last); last = now; window.__frame = requestAnimationFrame(tick); };
  window.__frame = requestAnimationFrame(tick);`;
const STOP_FRAMES = 'cancelAnimationFrame(window.__frame); return window.__gaps;';

const summary = (gaps) =>
  `frames ${gaps.length}, p50 ${percentile(gaps, 50).toFixed(1)} ms, p95 ${percentile(gaps, 95).toFixed(1)} ms, longest ${Math.max(...gaps).toFixed(1)} ms`;

async function bench({ driver }) {
  await driver.manage().setTimeouts({ script: 120000 });
  const root = makeFolder();
  try {
    await withOpenTab(driver, 'bench', async () => {
      const connect = await driver.wait(until.elementLocated(By.xpath('//button[text()="Connect SFTP"]')), 10000);
      await driver.wait(until.elementIsEnabled(connect), 10000);
      await connect.click();
      await driver.wait(() => driver.executeScript("return document.querySelector('.sftp-panel').dataset.sftpState === 'ready';"), 20000);
      await driver.findElement(By.css('.sftp-path-display')).click();
      const input = await driver.findElement(By.css('input[aria-label="Directory path"]'));
      await input.sendKeys(root);

      await driver.executeScript(START_FRAMES);
      const started = Date.now();
      await input.sendKeys(Key.ENTER);
      const expected = `${ENTRIES} files`;
      await driver.wait(
        () => driver.executeScript("return document.querySelector('.sftp-toolbar-info').textContent === arguments[0] && document.querySelector('.sftp-entries .sftp-entry') !== null;", expected),
        60000,
      );
      const listMs = Date.now() - started;
      const listGaps = await driver.executeScript(STOP_FRAMES);
      const rows = await driver.executeScript("return document.querySelectorAll('.sftp-entries .sftp-entry').length;");
      console.log(`listing ${ENTRIES} entries: ${listMs} ms until shown; ${rows} rows in the document; ${summary(listGaps)}`);

      const scrollGaps = await driver.executeAsyncScript(
        `const [frames, done] = arguments;
         const list = document.querySelector('.sftp-listing');
         const step = (list.scrollHeight - list.clientHeight) / frames;
         const gaps = [];
         let last = performance.now();
         let n = 0;
         const tick = (now) => {
           gaps.push(now - last);
           last = now;
           if (++n > frames) {
             // one more frame for the rows of the last position
             requestAnimationFrame(() => done({ gaps, rows: document.querySelectorAll('.sftp-entries .sftp-entry').length, lastName: [...document.querySelectorAll('.sftp-entries .sftp-entry-name')].at(-1)?.textContent }));
             return;
           }
           list.scrollTop = step * n;
           requestAnimationFrame(tick);
         };
         requestAnimationFrame(tick);`,
        FRAMES,
      );
      console.log(`scrolling to the end: ${summary(scrollGaps.gaps)}; ${scrollGaps.rows} rows in the document, last shown ${scrollGaps.lastName}`);

      // the reference: every row at once, as plain elements of the same look
      const plain = await driver.executeAsyncScript(
        `const [count, done] = arguments;
         const list = document.querySelector('.sftp-listing');
         const sample = document.querySelector('.sftp-entries .sftp-entry');
         const box = document.createElement('div');
         const started = performance.now();
         for (let i = 0; i < count; i++) {
           const row = sample.cloneNode(true);
           row.style.position = 'static';
           row.querySelector('.sftp-entry-name').textContent = 'plain-' + i;
           box.appendChild(row);
         }
         list.appendChild(box);
         list.offsetHeight;
         requestAnimationFrame(() => requestAnimationFrame(() => {
           const ms = performance.now() - started;
           box.remove();
           done(ms);
         }));`,
        ENTRIES,
      );
      console.log(`reference, ${ENTRIES} plain rows put into the document at once: ${plain.toFixed(0)} ms until drawn`);
    });
  } finally {
    fs.rmSync(root, { recursive: true, force: true });
  }
}

runBench(() => withBenchWindow(bench));

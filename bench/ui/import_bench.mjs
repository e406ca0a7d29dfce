// Measures the import dialog's review step with many candidates, in the real window, by
// hand (not part of any suite):
//   node bench/ui/import_bench.mjs [--hosts 10000] [--rounds 5]
// An OpenSSH configuration with that many hosts is picked through the scripted open dialog;
// then, in the page: the time from "Browse File..." to the rendered review, and the time
// until the next painted frame after toggling one row, after "Select All" and after a jump
// to the middle of the table. The peer, in the same page and run: the same rows as one plain
// table with every row in the document (what the dialog would cost without windowing).
// Needs build/tarnowick-automation.

import fs from 'node:fs';
import path from 'node:path';
import { By, until } from 'selenium-webdriver';
import { openApp, startDriver, startXvfb, testEnvironment, writeDialogScript } from '../../tests/e2e/harness.mjs';
import { pastVault } from '../../tests/e2e/sessions.test.mjs';
import { numberOption } from './window.mjs';

const option = numberOption;
const HOSTS = option('hosts', 10000);
const ROUNDS = option('rounds', 5);

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const ms = (x) => `${x.toFixed(1)} ms`;

function writeConfig(home) {
  const lines = [];
  for (let i = 0; i < HOSTS; i++) {
    lines.push(`Host bench-${i}`, `  HostName 10.${(i >> 16) & 255}.${(i >> 8) & 255}.${i & 255}`, '  User ops');
  }
  const file = path.join(home, 'bench.conf');
  fs.writeFileSync(file, `${lines.join('\n')}\n`);
  return file;
}

// Runs `action` (a script with `dialog` in scope) in the page and answers two times:
// `work`, until the page has rendered and laid out the change (script, React, style and
// layout: the part that is ours), and `frame`, until the second animation frame after it
// (the change painted, with whatever painting costs on this display).
// The action is spliced into the script: the page's policy allows no eval of its own.
function timed(driver, action) {
  return driver.executeAsyncScript(`
    const done = arguments[0];
    const dialog = document.querySelector('.import-dialog') ?? document.body;
    const t0 = performance.now();
    ${action}
    setTimeout(() => {
      void dialog.offsetHeight;
      const work = performance.now() - t0;
      requestAnimationFrame(() => requestAnimationFrame(() => done({ work, frame: performance.now() - t0 })));
    }, 0);`);
}

// The dialog's footer buttons, found anew: the step change re-renders them.
async function clickText(driver, text) {
  const button = By.xpath(`//div[contains(@class,"import-dialog")]//button[normalize-space()="${text}"]`);
  await (await driver.wait(until.elementLocated(button), 10000, `no "${text}" button`)).click();
}

async function main() {
  const xvfb = await startXvfb();
  const { home, env } = testEnvironment(xvfb.display);
  const driverProcess = await startDriver(env);
  const driver = await openApp(driverProcess.url);
  try {
    await driver.manage().setTimeouts({ script: 600000 });
    await pastVault(driver);
    const config = writeConfig(home);
    // the back end's share of the review: the preview command alone, through the bridge
    const backEnd = [];
    for (let i = 0; i < ROUNDS; i++) {
      writeDialogScript(home, [config]);
      backEnd.push(
        await driver.executeAsyncScript(
          `const [path, done] = arguments;
           const t0 = performance.now();
           window.__tarnowickInvoke('plugin:dialog|open', {}).then(() => window.__tarnowickInvoke('import_preview', { path, format: null }))
             .then((p) => done(p.candidates.length === ${HOSTS} ? performance.now() - t0 : -1), () => done(-1));`,
          config,
        ),
      );
    }
    const bare = [];
    for (let i = 0; i < ROUNDS; i++) bare.push(await timed(driver, ''));

    const previews = [];
    const toggles = [];
    const selectAlls = [];
    const jumps = [];
    const idles = [];
    const firstStep = [];
    const unblurred = [];
    let rendered = 0;
    for (let round = 0; round < ROUNDS; round++) {
      writeDialogScript(home, [config]);
      await driver.findElement(By.css('button[title="Import Sessions"]')).click();
      await driver.wait(until.elementLocated(By.css('.import-dialog')), 10000);
      firstStep.push(await timed(driver, ''));
      // from the click to the painted review with its rows (the back end's parse included)
      previews.push(
        await driver.executeAsyncScript(`
          const done = arguments[0];
          const t0 = performance.now();
          [...document.querySelectorAll('.import-dialog button')].find((b) => b.textContent === 'Browse File...').click();
          const poll = () => {
            const title = document.querySelector('.import-dialog .dialog-title')?.textContent;
            if (title === 'Review Import' && document.querySelector('tr.import-row')) {
              requestAnimationFrame(() => requestAnimationFrame(() => done(performance.now() - t0)));
            } else {
              setTimeout(poll, 5);
            }
          };
          poll();`),
      );
      rendered = await driver.executeScript('return document.querySelectorAll("tr.import-row").length;');
      // two frames with nothing changed: what painting costs here before any work of ours
      idles.push(await timed(driver, ''));
      toggles.push(await timed(driver, `dialog.querySelector('tr.import-row input[type=checkbox]').click();`));
      // the same with the shared backdrop blur switched off: the display's painting cost
      await driver.executeScript(`const o = document.querySelector('.dialog-overlay'); o.style.webkitBackdropFilter = 'none'; o.style.backdropFilter = 'none';`);
      unblurred.push(await timed(driver, ''));
      await driver.executeScript(`const o = document.querySelector('.dialog-overlay'); o.style.webkitBackdropFilter = ''; o.style.backdropFilter = '';`);
      selectAlls.push(await timed(driver, `dialog.querySelector('.import-select-all input').click();`));
      jumps.push(
        await timed(
          driver,
          `const f = dialog.querySelector('.import-table-frame'); f.scrollTop = f.scrollHeight / 2; f.dispatchEvent(new Event('scroll'));`,
        ),
      );
      await clickText(driver, 'Back');
      await clickText(driver, 'Cancel');
      await driver.wait(async () => (await driver.findElements(By.css('.import-dialog'))).length === 0, 5000);
    }

    // The peer: every row in one plain table, same classes, same frame height.
    const peer = await driver.executeScript(
      `const n = arguments[0];
       const frame = document.createElement('div');
       frame.className = 'import-table-frame';
       frame.style.cssText = 'position:fixed;left:0;top:0;width:900px;max-height:360px;z-index:2000';
       const t0 = performance.now();
       const rows = [];
       for (let i = 0; i < n; i++) {
         rows.push('<tr class="import-row" style="height:30px"><td><input type="checkbox" checked></td><td>bench-' + i +
           '</td><td class="import-mono">10.0.0.' + (i & 255) + '</td><td class="import-mono">22</td><td class="import-mono">ops</td>' +
           '<td><span class="import-badge">Password</span></td><td>—</td></tr>');
       }
       frame.innerHTML = '<table class="import-table" style="width:836px"><tbody>' + rows.join('') + '</tbody></table>';
       document.body.appendChild(frame);
       void frame.offsetHeight;
       const built = performance.now() - t0;
       const t1 = performance.now();
       frame.scrollTop = frame.scrollHeight / 2;
       void frame.offsetHeight;
       for (const box of frame.querySelectorAll('input')) box.checked = false;
       void frame.offsetHeight;
       const flipped = performance.now() - t1;
       frame.remove();
       return { built, flipped };`,
      HOSTS,
    );

    console.log(`import dialog, ${HOSTS} candidates, ${ROUNDS} rounds (median; shared machine, figures are noisy)`);
    console.log(`  rows in the document: ${rendered} of ${HOSTS}`);
    console.log(`  Browse File... to painted review: ${ms(median(previews))}`);
    console.log(`  of which the preview command through the bridge: ${ms(median(backEnd))}`);
    const both = (runs) => `work ${ms(median(runs.map((r) => r.work)))}, painted ${ms(median(runs.map((r) => r.frame)))}`;
    console.log(`  no dialog open, nothing changed: painted ${ms(median(bare.map((r) => r.frame)))}`);
    console.log(`  first step open, nothing changed: painted ${ms(median(firstStep.map((r) => r.frame)))}`);
    console.log(`  nothing changed:  ${both(idles)}`);
    console.log(`  nothing changed, backdrop blur off: painted ${ms(median(unblurred.map((r) => r.frame)))}`);
    console.log(`  toggle one row:   ${both(toggles)}`);
    console.log(`  Select All:       ${both(selectAlls)}`);
    console.log(`  jump to middle:   ${both(jumps)}`);
    console.log(`peer, every row in the document (one run, laid out synchronously):`);
    console.log(`  build and lay out ${HOSTS} rows:  ${ms(peer.built)}`);
    console.log(`  jump and uncheck every row:       ${ms(peer.flipped)}`);
    console.log(`ratio peer build / dialog review:   ${(peer.built / median(previews)).toFixed(2)}`);
    console.log(`ratio peer build / one toggle's work: ${(peer.built / median(toggles.map((r) => r.work))).toFixed(0)}`);
  } finally {
    await driver.quit().catch(() => {});
    await driverProcess.stop();
    await xvfb.stop();
    fs.rmSync(home, { recursive: true, force: true });
  }
}

main().catch((error) => {
  console.error(error);
  process.exitCode = 1;
});

import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { sleep } from './harness.mjs';

export const tests = [
  {
    name: 'a navigation to an outside URL is refused',
    async run({ driver }) {
      const before = await driver.getCurrentUrl();
      await driver.executeScript('window.location.href = "https://example.invalid/page";');
      await sleep(500);
      assert.equal(await driver.getCurrentUrl(), before);
      assert.equal(await driver.executeScript('return typeof window.__tarnowickInvoke;'), 'function');
    },
  },
  {
    name: 'a new window for an http link goes to the browser and opens no view',
    async run({ driver, home }) {
      // Pop-ups need a user gesture, as the UI's "Open" button gives: click a real button.
      const clickToOpen = async (url, result) => {
        await driver.executeScript(
          `const [url, result] = arguments;
           const b = document.createElement('button');
           b.id = 'open-button';
           b.style.cssText = 'position:fixed;inset:0;width:100vw;height:100vh;z-index:2147483647';
           b.onclick = () => { window[result] = window.open(url, '_blank'); b.remove(); };
           document.body.appendChild(b);`,
          url,
          result,
        );
        await driver.findElement({ id: 'open-button' }).click();
      };
      await clickToOpen('https://example.invalid/docs', '__opened');
      await clickToOpen('file:///etc/passwd', '__refused');
      await sleep(300);
      assert.equal(await driver.executeScript('return window.__opened;'), null);
      assert.equal(await driver.executeScript('return window.__refused;'), null);
      const urls = fs.readFileSync(path.join(home, 'opened-urls.txt'), 'utf8').trim().split('\n');
      assert.deepEqual(urls, ['https://example.invalid/docs']);
      assert.equal((await driver.getAllWindowHandles()).length, 1);
    },
  },
];

import assert from 'node:assert/strict';
import { appProcesses, sleep } from './harness.mjs';

export const tests = [
  {
    name: 'the window opens with the app page at 1200x800',
    async run({ driver }) {
      assert.equal(await driver.getTitle(), 'Tarnowick');
      assert.match(await driver.getCurrentUrl(), /^tarnowick:\/\/localhost\//);
      // The page's module script ran under the policy: it rendered into #root.
      await driver.wait(
        () => driver.executeScript('return document.getElementById("root").childElementCount > 0;'),
        10000,
        'the page script did not render',
      );
      const rect = await driver.manage().window().getRect();
      assert.deepEqual([rect.width, rect.height], [1200, 800]);
    },
  },
  {
    name: 'the window cannot be made smaller than 900x600',
    async run({ driver }) {
      await driver.manage().window().setRect({ width: 300, height: 200 });
      await sleep(300);
      const rect = await driver.manage().window().getRect();
      assert.ok(rect.width >= 900 && rect.height >= 600, `window is ${rect.width}x${rect.height}`);
    },
  },
  {
    name: 'an inline script and a fetch are refused by the page policy',
    async run({ driver }) {
      const outcome = await driver.executeAsyncScript(`
        const done = arguments[arguments.length - 1];
        const violated = [];
        document.addEventListener('securitypolicyviolation', (e) => { violated.push(e.violatedDirective); });
        window.__inlineRan = false;
        const s = document.createElement('script');
        s.textContent = 'window.__inlineRan = true;';
        document.head.appendChild(s);
        setTimeout(() => {
          // No fetch either, not even from the page's own origin.
          fetch('/index.html').then(() => done({ ran: window.__inlineRan, violated, fetched: true }),
                                    () => setTimeout(() => done({ ran: window.__inlineRan, violated, fetched: false }), 50));
        }, 200);`);
      assert.equal(outcome.ran, false);
      assert.equal(outcome.fetched, false);
      assert.equal(outcome.violated.length, 2, String(outcome.violated));
      assert.match(outcome.violated[0], /^script-src/);
      assert.match(outcome.violated[1], /^connect-src/);
    },
  },
];

tests.push({
  name: 'local storage written just before closing the window survives a restart',
  async run({ driver, driverPid, reopen }) {
    const probe = `value-${Date.now()}`;
    await driver.executeScript('localStorage.setItem("tarnowick-e2e-probe", arguments[0]);', probe);
    const [app] = appProcesses(driverPid());
    assert.ok(app, 'the application process was not found');
    await driver.close();
    const deadline = Date.now() + 10000;
    while (appProcesses(driverPid()).includes(app)) {
      assert.ok(Date.now() < deadline, 'the application did not end when its window closed');
      await sleep(50);
    }
    const again = await reopen();
    assert.equal(await again.executeScript('return localStorage.getItem("tarnowick-e2e-probe");'), probe);
  },
});

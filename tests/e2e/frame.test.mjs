import assert from 'node:assert/strict';
import { randomUUID } from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import webdriver from 'selenium-webdriver';
import { ARTIFACTS, ROOT, appProcesses, freePort, invoke, screenshot, sleep } from './harness.mjs';

const { By, Key, until } = webdriver;
const PASSWORD = 'frame-e2e-passphrase';

// Past the vault gate: on a first run set the password up through the bridge (and save
// `session`, when given) and reload; then unlock on the unlock screen (not remembered, so no
// keyring is involved).
async function enterApp(driver, { firstRun, session }) {
  await driver.wait(() => driver.executeScript('return typeof window.__tarnowickInvoke === "function";'), 10000);
  if (firstRun) {
    const answer = await invoke(driver, 'setup_master_password', { password: PASSWORD, hint: null });
    assert.equal(answer.ok, true, `set-up failed: ${answer.error}`);
    if (session) {
      const saved = await invoke(driver, 'save_session_cmd', { session, password: 'unused' });
      assert.equal(saved.ok, true, `saving the session failed: ${saved.error}`);
    }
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
const rightPanelWidth = (driver) =>
  driver.executeScript('return document.querySelector(".sftp-area").getBoundingClientRect().width;');

// Grabs a resize strip above its collapse button and pulls it `dx` px sideways.
async function dragStrip(driver, handle, dx) {
  const rect = await handle.getRect();
  const x = Math.round(rect.x + rect.width / 2);
  const y = Math.round(rect.y + 40);
  await driver
    .actions()
    .move({ x, y })
    .press()
    .move({ x: x + dx / 2, y, duration: 100 })
    .move({ x: x + dx, y, duration: 100 })
    .release()
    .perform();
}

// A tab of a session whose port nobody listens on: the connection fails at once, and the
// tab, with its right panel, stays open.
async function openUnreachableTab(driver, name) {
  const session = {
    id: randomUUID(),
    name,
    host: '127.0.0.1',
    port: await freePort(),
    username: 'nobody',
    auth_method: { type: 'Password' },
    folder_id: null,
    sort_order: 0,
  };
  await enterApp(driver, { firstRun: true, session });
  const row = await driver.wait(until.elementLocated(By.css(`[data-testid="session-${session.id}"]`)), 10000);
  // On a loaded machine the two clicks can come too far apart to make a double click: the row
  // is then only selected, and no tab opens. Once more then.
  for (let attempt = 0; attempt < 2; attempt++) {
    await driver.actions({ async: true }).doubleClick(row).perform();
    const opened = await driver
      .wait(until.elementLocated(By.css('.right-panel .right-panel-tabs')), attempt ? 20000 : 8000)
      .then(() => true, () => false);
    if (opened) return;
  }
  assert.fail('no right panel');
}

// Each button of the tool row: whether it lies inside the panel, its icon inside it, and
// whether a click on its centre would reach it.
function toolRow(driver) {
  return driver.executeScript(`
    const panel = document.querySelector('.right-panel');
    const box = panel.getBoundingClientRect();
    const within = (r, o) => r.left >= o.left - 0.5 && r.right <= o.right + 0.5 && r.top >= o.top - 0.5 && r.bottom <= o.bottom + 0.5;
    return [...panel.querySelectorAll('.right-panel-tab, .panel-minimize-btn')].map((b) => {
      const r = b.getBoundingClientRect();
      const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
      return {
        title: b.getAttribute('title'),
        inside: within(r, box),
        iconWhole: within(b.querySelector('svg').getBoundingClientRect(), r),
        reached: b.contains(hit),
      };
    });`);
}

async function checkToolRow(driver, width) {
  assert.equal(await rightPanelWidth(driver), width);
  const row = await toolRow(driver);
  assert.deepEqual(
    row.map((b) => b.title),
    ['Files', 'AI Assistant', 'Saved Commands', 'Cron Jobs', 'Processes', 'Hide panel'],
  );
  for (const b of row) assert.deepEqual(b, { title: b.title, inside: true, iconWhole: true, reached: true }, `at ${width} px`);
  for (const title of ['AI Assistant', 'Saved Commands', 'Cron Jobs', 'Processes', 'Files']) {
    const tool = await driver.findElement(By.css(`.right-panel-tab[title="${title}"]`));
    await tool.click();
    assert.match(await tool.getAttribute('class'), /right-panel-tab--active/, `"${title}" at ${width} px`);
  }
  fs.mkdirSync(ARTIFACTS, { recursive: true });
  fs.writeFileSync(path.join(ARTIFACTS, `frame-right-panel-${width}.png`), await screenshot(driver), 'base64');
}

// Where the content of each matching element starts, against its own padding edge.
function contentStarts(driver, css) {
  return driver.executeScript(
    `return [...document.querySelectorAll(arguments[0])].map((el) => {
       const range = document.createRange();
       range.selectNodeContents(el);
       const s = getComputedStyle(el);
       return {
         text: el.textContent,
         offset: range.getBoundingClientRect().left - el.getBoundingClientRect().left
           - parseFloat(s.borderLeftWidth) - parseFloat(s.paddingLeft),
         overflows: el.scrollWidth > el.clientWidth,
       };
     });`,
    css,
  );
}

// The files the build embeds.
const DIST_ASSETS = path.join(ROOT, 'dist', 'assets');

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
      fs.writeFileSync(path.join(ARTIFACTS, 'frame-layout.png'), await screenshot(driver), 'base64');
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
      await dragStrip(driver, await driver.findElement(By.css('.resize-handle')), 120);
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
  {
    name: 'the right panel keeps its five tools and its hide button reachable at the default and the minimum width',
    async run({ driver }) {
      const name = 'a-session-name-far-too-long-for-the-scope-pill';
      await openUnreachableTab(driver, name);
      await checkToolRow(driver, 320);

      // The session's scope pill starts its name at its padding and cuts the end.
      await driver.findElement(By.css('.right-panel-tab[title="Saved Commands"]')).click();
      await driver.wait(until.elementLocated(By.css('.commands-scope-pill')), 5000, 'no scope pills');
      const pill = (await contentStarts(driver, '.commands-scope-pill')).find((p) => p.text === name);
      assert.ok(pill?.overflows, 'the name fits the pill, so nothing is cut');
      assert.ok(Math.abs(pill.offset) < 1, `the name starts ${pill.offset} px off the pill's padding`);

      // An open library shows on its toggle in the accent colour.
      const presets = await driver.findElement(By.css('.commands-header-actions button[title="Browse preset commands"]'));
      const idle = await presets.getCssValue('color');
      await presets.click();
      const accent = await driver.executeScript(
        `const probe = document.body.appendChild(document.createElement('span'));
         probe.style.color = 'var(--color-accent)';
         const color = getComputedStyle(probe).color;
         probe.remove();
         return color;`,
      );
      await driver.wait(async () => (await presets.getCssValue('color')) === accent, 5000, 'the open library left its toggle uncoloured');
      assert.notEqual(idle, accent);
      await presets.click();

      // Pull the strip far to the right: the panel stops at its minimum.
      await dragStrip(driver, (await driver.findElements(By.css('.resize-handle')))[1], 250);
      await driver.wait(async () => (await rightPanelWidth(driver)) === 200, 5000, 'the panel did not shrink to 200 px');
      await checkToolRow(driver, 200);

      await driver.findElement(By.css('.right-panel .panel-minimize-btn')).click();
      await driver.wait(async () => (await rightPanelWidth(driver)) === 0, 5000, 'the hide button left the panel open');
    },
  },
  {
    name: 'context-menu entries start at their padding and primary buttons are bold',
    async run({ driver }) {
      await enterApp(driver, { firstRun: true });
      const primary = await driver.findElement(By.css('.welcome .btn-primary'));
      assert.equal(await primary.getCssValue('font-weight'), '700');

      await driver.executeScript(
        `const el = document.querySelector('[data-testid="sidebar-content"]'); const r = el.getBoundingClientRect();
         el.dispatchEvent(new MouseEvent('contextmenu', { bubbles: true, cancelable: true, button: 2,
           clientX: r.left + 30, clientY: r.top + 150 }));`,
      );
      await driver.wait(until.elementLocated(By.css('.context-menu-item')), 5000, 'no context menu');
      const items = await contentStarts(driver, '.context-menu-item');
      assert.deepEqual(
        items.map((i) => i.text),
        ['New Folder', 'New Session', 'Import Sessions', 'Export as CSV', 'Export with Passwords (.tarnowick)'],
      );
      for (const item of items) assert.ok(Math.abs(item.offset) < 1, `"${item.text}" starts ${item.offset} px in`);
    },
  },
  {
    name: 'each font face ships once, as a WOFF2 file that the stylesheet declares from the app scheme and the page loads',
    async run({ driver }) {
      // In the build: one file per face, and no inline copy of its bytes anywhere else.
      const files = fs.readdirSync(DIST_ASSETS);
      const fonts = files.filter((f) => /^(dm-sans|jetbrains-mono)-/.test(f));
      assert.deepEqual(
        fonts.map((f) => f.replace(/-[\w-]{8}\.woff2$/, '')).sort(),
        [
          'dm-sans-latin-400-normal',
          'dm-sans-latin-500-normal',
          'dm-sans-latin-600-normal',
          'dm-sans-latin-700-normal',
          'jetbrains-mono-latin-400-normal',
          'jetbrains-mono-latin-700-normal',
        ],
      );
      const texts = files
        .filter((f) => /\.(js|css|html)$/.test(f))
        .map((f) => [f, fs.readFileSync(path.join(DIST_ASSETS, f), 'latin1')]);
      for (const font of fonts) {
        const base64 = fs.readFileSync(path.join(DIST_ASSETS, font)).toString('base64').slice(0, 200);
        for (const [file, text] of texts) assert.ok(!text.includes(base64), `${file} holds a copy of ${font}`);
      }

      // In the page: the stylesheet declares each face once, from a file of the page's own origin.
      await enterApp(driver, { firstRun: true });
      const page = await driver.executeAsyncScript(`
        const done = arguments[arguments.length - 1];
        const declared = [];
        for (const sheet of document.styleSheets) {
          for (const rule of sheet.cssRules) {
            if (!(rule instanceof CSSFontFaceRule)) continue;
            const src = rule.style.getPropertyValue('src');
            const url = src.match(/^url\\("?([^")]+)"?\\) format\\("woff2"\\)$/)?.[1];
            declared.push({
              face: rule.style.getPropertyValue('font-family').replace(/"/g, '') + ' ' + rule.style.getPropertyValue('font-weight'),
              display: rule.style.getPropertyValue('font-display'),
              origin: url ? new URL(url, document.baseURI).origin : src,
            });
          }
        }
        document.fonts.ready.then(() => done({
          declared,
          origin: location.origin,
          loaded: [...document.fonts].map((f) => f.family.replace(/"/g, '') + ' ' + f.weight + ' ' + f.status),
        }));`);
      const faces = ['DM Sans 400', 'DM Sans 500', 'DM Sans 600', 'DM Sans 700', 'JetBrains Mono 400', 'JetBrains Mono 700'];
      assert.match(page.origin, /^tarnowick:/);
      assert.deepEqual(page.declared, faces.map((face) => ({ face, display: 'swap', origin: page.origin })));
      assert.deepEqual([...new Set(page.loaded)].sort(), faces.map((face) => `${face} loaded`));
    },
  },
];

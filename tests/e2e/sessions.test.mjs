import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { By, until } from 'selenium-webdriver';
import { appProcesses, countCss, countXpath, invoke, sleep } from './harness.mjs';

const PASSWORD = 'correct horse battery 7';
// Typed names stay lower-case ASCII: the driver's key events under Xvfb lose Shift and
// characters outside the keymap.

export function readData(home) {
  return JSON.parse(fs.readFileSync(path.join(home, '.tarnowick', 'data.json'), 'utf8'));
}

// Rows of the tree whose name is exactly `name` (the DOM text: the folder rows are shown upper case).
async function rowsNamed(driver, kind, name) {
  const out = [];
  try {
    const rows = await driver.findElements(By.css(`.${kind}-item`));
    for (const row of rows) {
      const label = await row.findElement(By.css('.session-item-name')).getAttribute('textContent');
      if (label === name) out.push(row);
    }
  } catch (error) {
    if (error.name === 'StaleElementReferenceError') return null; // re-rendered meanwhile: look again
    throw error;
  }
  return out;
}

async function rowNames(driver, kind) {
  const labels = await driver.findElements(By.css(`.${kind}-item .session-item-name`));
  return Promise.all(labels.map((l) => l.getAttribute('textContent')));
}

export async function waitForRow(driver, kind, name) {
  try {
    return await driver.wait(async () => {
      const rows = await rowsNamed(driver, kind, name);
      return rows?.length === 1 ? rows[0] : false;
    }, 10000);
  } catch {
    assert.fail(`no ${kind} row "${name}" among ${JSON.stringify(await rowNames(driver, kind))}`);
  }
}

async function waitForNoRow(driver, kind, name) {
  await driver.wait(async () => (await rowsNamed(driver, kind, name))?.length === 0, 10000, `${kind} row "${name}" stays`);
}

async function waitForSidebar(driver) {
  await driver.wait(until.elementLocated(By.css('.session-sidebar')), 15000, 'the sidebar did not show');
}

// The vault set-up goes through the bridge; the page then starts over and finds it.
export async function pastVault(driver) {
  const made = await invoke(driver, 'setup_master_password', { password: PASSWORD, hint: null });
  assert.equal(made.ok, true, `set-up failed: ${made.error}`);
  await driver.navigate().refresh();
  const screenOrSidebar = By.css('.session-sidebar, .master-password-screen');
  await driver.wait(until.elementLocated(screenOrSidebar), 15000, 'neither the sidebar nor the vault screen showed');
  if ((await driver.findElements(By.css('.master-password-screen'))).length > 0) await unlock(driver);
  await waitForSidebar(driver);
}

export async function unlock(driver) {
  const title = await driver.wait(until.elementLocated(By.css('.master-password-title')), 15000);
  assert.equal(await title.getText(), 'Enter Master Password');
  await driver.findElement(By.css('.master-password-screen input[type="password"]')).sendKeys(PASSWORD);
  // Remembering the key needs a keychain the test display lacks (the unlock then stays at
  // "Please wait..."), so it is turned off.
  const remember = await driver.findElement(By.css('.master-password-remember input[type="checkbox"]'));
  if (await remember.isSelected()) await remember.click();
  await driver.findElement(By.xpath('//button[@type="submit" and text()="Unlock"]')).click();
  await waitForSidebar(driver);
}

export async function clickButton(driver, text) {
  const button = await driver.wait(until.elementLocated(By.xpath(`//button[normalize-space()="${text}"]`)), 10000);
  await driver.wait(until.elementIsEnabled(button), 5000, `"${text}" stays disabled`);
  await button.click();
}

// WebDriver's right click (actions().contextClick) sends no contextmenu event to this
// page, so the event is dispatched on the row; the menu's items are then clicked for real.
// `target` finds the element anew when the tree re-rendered under it.
export async function contextMenu(driver, target, entry) {
  for (let attempt = 1; ; attempt++) {
    try {
      await driver.executeScript(
        `const el = arguments[0]; const r = el.getBoundingClientRect();
         el.dispatchEvent(new MouseEvent('contextmenu', { bubbles: true, cancelable: true, button: 2,
           clientX: r.left + r.width / 2, clientY: r.top + Math.min(r.height / 2, 20) }));`,
        await target(),
      );
      break;
    } catch (error) {
      if (error.name !== 'StaleElementReferenceError' || attempt === 3) throw error;
    }
  }
  const item = By.xpath(`//div[@role="menu"]//button[@role="menuitem" and text()="${entry}"]`);
  await (await driver.wait(until.elementLocated(item), 5000, `no "${entry}" menu entry`)).click();
}

async function modalTitled(driver, title) {
  return driver.wait(until.elementLocated(By.xpath(`//*[normalize-space()="${title}"]`)), 5000, `no "${title}" dialog`);
}

async function createFolder(driver, name) {
  await contextMenu(driver, () => driver.findElement(By.css('[data-testid="sidebar-content"]')), 'New Folder');
  await modalTitled(driver, 'New Folder');
  await driver.findElement(By.id('folder-name')).sendKeys(name);
  await clickButton(driver, 'Create');
  await driver.wait(async () => (await countCss(driver, '#folder-name')) === 0, 10000);
  return waitForRow(driver, 'folder', name);
}

// Fills the New Session dialog; `folder` is the folder's visible name or 'Root'.
async function createSession(driver, { name, host, port, username, password, folder }) {
  await clickButton(driver, '+ Add Server');
  await modalTitled(driver, 'New Session');
  await driver.findElement(By.id('session-name')).sendKeys(name);
  await driver.findElement(By.id('session-host')).sendKeys(host);
  if (port !== undefined) {
    const portField = driver.findElement(By.id('session-port'));
    await portField.clear();
    await portField.sendKeys(String(port));
  }
  if (username !== undefined) await driver.findElement(By.id('session-username')).sendKeys(username);
  if (password !== undefined) await driver.findElement(By.id('session-password')).sendKeys(password);
  if (folder !== undefined) {
    await driver.findElement(By.xpath(`//select[@id="session-folder"]/option[text()="${folder}"]`)).click();
  }
  await clickButton(driver, 'Create');
  await driver.wait(async () => (await countCss(driver, '#session-name')) === 0, 10000);
}

// Closes the window, waits for the program to end, and starts it again in the same HOME.
async function restart(driver, driverPid, reopen) {
  const [app] = appProcesses(driverPid());
  assert.ok(app, 'the application process was not found');
  await driver.close();
  const deadline = Date.now() + 10000;
  while (appProcesses(driverPid()).includes(app)) {
    assert.ok(Date.now() < deadline, 'the application did not end when its window closed');
    await sleep(50);
  }
  return reopen();
}

export async function openFolder(driver, name) {
  const row = await waitForRow(driver, 'folder', name);
  if ((await row.findElement(By.css('.folder-chevron')).getText()) === '▸') await row.click();
}

export const tests = [
  {
    name: 'a folder and a session made in the dialogs survive a restart',
    async run({ driver, home, driverPid, reopen }) {
      await pastVault(driver);
      await createFolder(driver, 'produktion-1');
      await createSession(driver, {
        name: 'web-01',
        host: 'web01.internal',
        port: 2222,
        username: 'deploy',
        password: 'session secret 1',
        folder: 'produktion-1',
      });
      await openFolder(driver, 'produktion-1');
      await waitForRow(driver, 'session', 'web-01');

      const data = readData(home);
      assert.equal(data.folders.length, 1);
      const [folder] = data.folders;
      assert.equal(folder.name, 'produktion-1');
      assert.equal(folder.parent_id, null);
      assert.equal(data.sessions.length, 1);
      const [session] = data.sessions;
      assert.deepEqual(
        [session.name, session.host, session.port, session.username, session.folder_id],
        ['web-01', 'web01.internal', 2222, 'deploy', folder.id],
      );
      // The session's password is not kept in the clear beside the records.
      assert.ok(!fs.readFileSync(path.join(home, '.tarnowick', 'data.json'), 'utf8').includes('session secret 1'));

      const again = await restart(driver, driverPid, reopen);
      // Nothing was remembered: the restarted program asks for the master password.
      await unlock(again);
      await openFolder(again, 'produktion-1');
      const row = await waitForRow(again, 'session', 'web-01');
      assert.equal(await row.findElement(By.css('.session-item-badge')).getAttribute('textContent'), 'web01.internal');
      // Inside the folder: its row is nested under the folder's block.
      const nested = await again.findElements(
        By.xpath(
          `//div[contains(@class,"session-tree-folder")][div[@data-testid="folder-${folder.id}"]]//div[@data-testid="session-${session.id}"]`,
        ),
      );
      assert.equal(nested.length, 1);
      assert.deepEqual(readData(home).sessions.map((s) => s.folder_id), [folder.id]);
    },
  },
  {
    name: 'deleting a folder keeps its sessions at the root or deletes them too',
    async run({ driver, home }) {
      await pastVault(driver);
      await createFolder(driver, 'keep');
      await createFolder(driver, 'drop');
      await createSession(driver, { name: 'kept-1', host: 'k1.example', folder: 'keep' });
      await createSession(driver, { name: 'dropped-1', host: 'd1.example', folder: 'drop' });
      await createSession(driver, { name: 'outside', host: 'o.example', folder: 'Root' });
      const before = readData(home);
      const keepId = before.folders.find((f) => f.name === 'keep').id;
      const dropId = before.folders.find((f) => f.name === 'drop').id;
      assert.deepEqual(
        Object.fromEntries(before.sessions.map((s) => [s.name, s.folder_id])),
        { 'kept-1': keepId, 'dropped-1': dropId, outside: null },
      );

      // Keep sessions: the folder goes, its session moves to the root.
      await contextMenu(driver, () => waitForRow(driver, 'folder', 'keep'), 'Delete');
      await modalTitled(driver, 'Delete Folder');
      await clickButton(driver, 'Keep sessions (move to root)');
      await waitForNoRow(driver, 'folder', 'keep');
      await waitForRow(driver, 'session', 'kept-1');
      let data = readData(home);
      assert.deepEqual(data.folders.map((f) => f.name), ['drop']);
      assert.deepEqual(
        Object.fromEntries(data.sessions.map((s) => [s.name, s.folder_id])),
        { 'kept-1': null, 'dropped-1': dropId, outside: null },
      );

      // Delete sessions too: asks once more; Cancel there changes nothing.
      await contextMenu(driver, () => waitForRow(driver, 'folder', 'drop'), 'Delete');
      await modalTitled(driver, 'Delete Folder');
      await clickButton(driver, 'Delete sessions too');
      await modalTitled(driver, 'Delete Folder & Sessions');
      await clickButton(driver, 'Cancel');
      await sleep(300);
      assert.equal(readData(home).sessions.length, 3);
      await clickButton(driver, 'Delete sessions too');
      await modalTitled(driver, 'Delete Folder & Sessions');
      await clickButton(driver, 'Delete');
      await waitForNoRow(driver, 'folder', 'drop');
      data = readData(home);
      assert.deepEqual(data.folders, []);
      assert.deepEqual(data.sessions.map((s) => s.name).sort(), ['kept-1', 'outside']);
      await waitForRow(driver, 'session', 'outside');
      await waitForNoRow(driver, 'session', 'dropped-1');
    },
  },
];

// WebDriver pointer actions do not start a native drag in this window (dragAndDrop and a
// stepped press-move-release both leave the session where it was), so the move goes
// through the session's "Move to Folder" dialog.
tests.push({
  name: 'a session moved to a folder in the Move to Folder dialog lands there and back at the root',
  async run({ driver, home }) {
    await pastVault(driver);
    await createFolder(driver, 'target');
    await createSession(driver, { name: 'mover', host: 'm.example', folder: 'Root' });
    const folderId = readData(home).folders[0].id;
    assert.deepEqual(readData(home).sessions.map((s) => s.folder_id), [null]);

    const moveTo = async (choice) => {
      await contextMenu(driver, () => waitForRow(driver, 'session', 'mover'), 'Move to Folder');
      const pick = await driver.wait(
        until.elementLocated(By.xpath(`//button[span[@class="folder-picker-name" and text()="${choice}"]]`)),
        5000,
      );
      await pick.click();
      await driver.wait(async () => (await countCss(driver, '.folder-picker-name')) === 0, 5000);
    };
    await moveTo('target');
    await driver.wait(() => readData(home).sessions[0].folder_id === folderId, 5000, 'data.json kept the old folder');
    await openFolder(driver, 'target');
    const nested = `//div[contains(@class,"session-tree-folder")][div[@data-testid="folder-${folderId}"]]//div[contains(@class,"session-item")]`;
    await driver.wait(async () => (await countXpath(driver, nested)) === 1, 5000, 'not shown in the folder');

    await moveTo('Root (no folder)');
    await driver.wait(() => readData(home).sessions[0].folder_id === null, 5000, 'data.json kept the folder');
    await driver.wait(async () => (await countXpath(driver, nested)) === 0, 5000, 'still shown in the folder');
    await waitForRow(driver, 'session', 'mover');
  },
});

import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { randomUUID } from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { By, until } from 'selenium-webdriver';
import { countCss, invoke, writeDialogScript } from './harness.mjs';
import { clickButton, pastVault, readData, unlock, waitForRow } from './sessions.test.mjs';
import { openSession, withSshd } from './terminal.test.mjs';

// What the page asked the scripted dialogs, in order.
function dialogRequests(home) {
  const log = path.join(home, 'dialogs.txt.log');
  if (!fs.existsSync(log)) return [];
  return fs.readFileSync(log, 'utf8').trim().split('\n').map((line) => JSON.parse(line));
}

function dialogTitled(driver, title) {
  return driver.wait(
    until.elementLocated(By.xpath(`//div[@role="dialog" and .//h2[normalize-space()="${title}"]]`)),
    15000,
    `no "${title}" dialog`,
  );
}

async function clickTitled(driver, title) {
  await (await driver.wait(until.elementLocated(By.css(`button[title="${title}"]`)), 10000)).click();
}

async function menuEntry(driver, label) {
  const item = By.xpath(`//div[@role="menu"]//button[@role="menuitem" and text()="${label}"]`);
  await (await driver.wait(until.elementLocated(item), 5000, `no "${label}" menu entry`)).click();
}

// The page started over, past the vault, so the sidebar shows what the bridge changed.
async function reload(driver) {
  await driver.navigate().refresh();
  await driver.wait(until.elementLocated(By.css('.session-sidebar, .master-password-screen')), 15000);
  if ((await countCss(driver, '.master-password-screen')) > 0) await unlock(driver);
}

async function saveSessions(driver, sessions) {
  for (const { password, ...session } of sessions) {
    const saved = await invoke(driver, 'save_session_cmd', { session, password: password ?? null });
    assert.equal(saved.ok, true, `saving ${session.name} failed: ${saved.error}`);
  }
  await reload(driver);
}

const record = (name, extra = {}) => ({
  id: randomUUID(),
  name,
  host: `${name.replace(/[^a-z0-9]/gi, '').toLowerCase() || 'h'}.example.com`,
  port: 22,
  username: 'ops',
  auth_method: { type: 'Password' },
  folder_id: null,
  sort_order: 0,
  ...extra,
});

// Types into the password fields of the prompt titled `title` and confirms with `button`.
async function answerPrompt(driver, title, password, button) {
  const prompt = await dialogTitled(driver, title);
  for (const field of await prompt.findElements(By.css('input[type="password"]'))) await field.sendKeys(password);
  await prompt.findElement(By.xpath(`.//button[@type="submit" and normalize-space()="${button}"]`)).click();
}

const EXPORT_PASSWORD = 'backup pass 12';

export const tests = [
  {
    name: 'an OpenSSH config picked in the open dialog from the welcome screen lands in the tree and in data.json',
    async run({ driver, home }) {
      const sshDir = path.join(home, '.ssh');
      fs.mkdirSync(sshDir, { mode: 0o700 });
      const config = path.join(sshDir, 'config');
      fs.writeFileSync(
        config,
        ['Host *', '  User nobody', 'Host web-one', '  HostName 10.9.0.1', '  User deploy', '  Port 2222',
          'Host db-two', '  HostName db.internal', '  IdentityFile ~/.ssh/id_ed25519', ''].join('\n'),
      );
      await pastVault(driver);
      writeDialogScript(home, [config]);

      await clickButton(driver, 'Import from another app');
      const dialog = await dialogTitled(driver, 'Import Sessions');
      await dialog.findElement(By.xpath('.//button[.//span[text()="SSH Config"]]')).click();
      await dialog.findElement(By.xpath('.//button[text()="Browse File..."]')).click();
      const review = await dialogTitled(driver, 'Review Import');
      const names = await review.findElements(By.css('tr.import-row td:nth-child(2)'));
      assert.deepEqual(await Promise.all(names.map((n) => n.getAttribute('textContent'))), ['web-one', 'db-two']);
      await clickButton(driver, 'Import 2 sessions');
      const done = await dialogTitled(driver, 'Import Complete');
      assert.match(await done.getAttribute('textContent'), /Imported 2 sessions/);
      await clickButton(driver, 'Done');
      await driver.wait(async () => (await countCss(driver, '.import-dialog')) === 0, 5000, 'the dialog stays');

      await waitForRow(driver, 'session', 'web-one');
      await waitForRow(driver, 'session', 'db-two');
      const sessions = readData(home).sessions.map((s) => [s.name, s.host, s.port, s.username, s.auth_method]);
      assert.deepEqual(sessions, [
        ['web-one', '10.9.0.1', 2222, 'deploy', { type: 'Password' }],
        ['db-two', 'db.internal', 22, '', { type: 'PrivateKey', path: '~/.ssh/id_ed25519' }],
      ]);
      // The browse dialog offers the extension-less config by name and every file besides.
      const [opened] = dialogRequests(home);
      assert.equal(opened.kind, 'open');
      assert.deepEqual(opened.options.filters[0].names, ['config']);
      assert.ok(opened.options.filters[0].extensions.includes('tarnowick'));
      assert.deepEqual(opened.options.filters[1], { name: 'All files', extensions: ['*'] });
    },
  },
  {
    name: 'the CSV export written through the save dialog reads back in python3 csv',
    async run({ driver, home }) {
      await pastVault(driver);
      const folderId = randomUUID();
      const made = await invoke(driver, 'save_folder_cmd', {
        folder: { id: folderId, name: 'Prod, "EU"', parent_id: null, color: '#8b949e', sort_order: 0 },
      });
      assert.equal(made.ok, true, made.error);
      await saveSessions(driver, [
        record('plain'),
        record('with, comma', { folder_id: folderId, port: 2222 }),
        record('say "hi"', { auth_method: { type: 'PrivateKey', path: '/keys/a b,c' }, username: '' }),
      ]);
      await waitForRow(driver, 'session', 'plain');
      const target = path.join(home, 'out', 'sessions.csv');
      fs.mkdirSync(path.dirname(target));
      writeDialogScript(home, [target]);

      await clickTitled(driver, 'Export Sessions');
      await menuEntry(driver, 'Export as CSV');
      await driver.wait(() => fs.existsSync(target), 10000, 'the CSV file was not written');
      const [saved] = dialogRequests(home);
      assert.deepEqual(saved.options, {
        defaultPath: 'tarnowick-sessions.csv',
        filters: [{ name: 'CSV Files', extensions: ['csv'] }],
      });
      const rows = JSON.parse(
        execFileSync(
          '/usr/bin/python3',
          ['-c', 'import csv, json, sys; print(json.dumps(list(csv.reader(open(sys.argv[1], newline="", encoding="utf-8")))))', target],
          { encoding: 'utf8' },
        ),
      );
      assert.deepEqual(rows, [
        ['name', 'host', 'port', 'username', 'auth_type', 'key_path', 'folder'],
        ['plain', 'plain.example.com', '22', 'ops', 'password', '', ''],
        ['with, comma', 'withcomma.example.com', '2222', 'ops', 'password', '', 'Prod, "EU"'],
        ['say "hi"', 'sayhi.example.com', '22', '', 'key', '/keys/a b,c', ''],
      ]);
    },
  },
  {
    name: 'a native export imported back after a forced reset brings its session and password, which log in to sshd',
    async run({ driver, home }) {
      await withSshd(async (sshd) => {
        await pastVault(driver);
        const box = record('box', { host: '127.0.0.1', port: sshd.port, username: sshd.user });
        await saveSessions(driver, [{ ...box, password: sshd.password }, record('spare')]);
        await waitForRow(driver, 'session', 'box');
        const file = path.join(home, 'backup.tarnowick');
        writeDialogScript(home, [file]);
        await clickTitled(driver, 'Export Sessions');
        await menuEntry(driver, 'Export with Passwords (.tarnowick)');
        await answerPrompt(driver, 'Export Password', EXPORT_PASSWORD, 'Export');
        await driver.wait(() => fs.existsSync(file), 20000, 'the export file was not written');
        const [saved] = dialogRequests(home);
        assert.deepEqual(saved.options, {
          defaultPath: 'sessions.tarnowick',
          filters: [{ name: 'Tarnowick Export', extensions: ['tarnowick'] }],
        });
        const text = fs.readFileSync(file, 'utf8');
        assert.ok(!text.includes(sshd.password), 'the password is in the file in the clear');
        assert.deepEqual(JSON.parse(text).data.sessions.map((s) => s.name), ['box', 'spare']);

        // The reset keeps the sessions without their passwords; the box goes too, so it
        // comes back as a new session with the file's password.
        const reset = await invoke(driver, 'force_reset_master_password_cmd');
        assert.equal(reset.ok, true, reset.error);
        await pastVault(driver);
        const removed = await invoke(driver, 'delete_session_cmd', { id: box.id });
        assert.equal(removed.ok, true, removed.error);
        await reload(driver);

        writeDialogScript(home, [file]);
        await clickTitled(driver, 'Import Sessions');
        await (await dialogTitled(driver, 'Import Sessions')).findElement(By.xpath('.//button[text()="Browse File..."]')).click();
        await answerPrompt(driver, 'Import Password', EXPORT_PASSWORD, 'Import');
        const done = await dialogTitled(driver, 'Import Complete');
        assert.match(await done.getAttribute('textContent'), /Imported 1 session(?!s)/);
        await clickButton(driver, 'Done');

        assert.deepEqual(readData(home).sessions.map((s) => s.name).sort(), ['box', 'spare']);
        const statuses = await invoke(driver, 'get_credential_statuses');
        assert.equal(statuses.value[box.id], true, 'the imported session has no stored password');
        await openSession(driver, sshd, box);
      });
    },
  },
];

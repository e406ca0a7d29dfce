import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { By, until } from 'selenium-webdriver';
import { countCss as count, ROOT, writeDialogScript } from './harness.mjs';
import { withOpenTab } from './terminal.test.mjs';
import { entry } from './sftp_editor.test.mjs';
import { browseTo, remoteFolder, sshRun } from './sftp_helpers.mjs';

function dialogLog(home) {
  return fs.readFileSync(path.join(home, 'dialogs.txt.log'), 'utf8').trim().split('\n').map(JSON.parse);
}

// The row action "Download", shown once the row is selected.
async function downloadFromRow(driver, remotePath) {
  const row = await entry(driver, remotePath);
  await row.click();
  await row.findElement(By.css('button[aria-label="Download"]')).click();
}

// Names and contents of a ZIP archive as python3's zipfile reads them, after its own CRC test.
function readZip(file) {
  const script = `
import json, sys, zipfile
with zipfile.ZipFile(sys.argv[1]) as z:
    bad = z.testzip()
    print(json.dumps({"bad": bad, "entries": {i.filename: z.read(i).decode("utf-8") for i in z.infolist()}}))
`;
  return JSON.parse(execFileSync('python3', ['-c', script, file], { encoding: 'utf8' }));
}

// Drops files on a point of the page the way a desktop file manager does (a real XDND drop
// through tests/fixtures/desktop_drop.c, built here against the system's GTK and XTest).
async function dropFromDesktop(driver, env, element, files) {
  const dir = fs.mkdtempSync(path.join(env.HOME, 'drop-'));
  const helper = path.join(dir, 'desktop_drop');
  const source = path.join(ROOT, 'tests/fixtures/desktop_drop.c');
  execFileSync('sh', ['-c', `cc -std=c17 -o '${helper}' '${source}' $(pkg-config --cflags --libs gtk+-3.0 xtst x11)`]);
  const win = await driver.manage().window().getRect();
  const box = await element.getRect();
  const x = Math.round(win.x + box.x + box.width / 2);
  const y = Math.round(win.y + box.y + box.height / 2);
  execFileSync(helper, [String(x), String(y), ...files], { env, stdio: ['ignore', 'ignore', 'pipe'], timeout: 20000 });
}

export const tests = [
  {
    name: 'a file picked in the open dialog is uploaded into the shown folder',
    async run({ driver, home }) {
      const local = path.join(home, 'report.txt');
      fs.writeFileSync(local, 'quarterly figures ✓\n'.repeat(1000));
      writeDialogScript(home, [local]);
      await withOpenTab(driver, 'sftp-upload', async (sshd) => {
        const dir = remoteFolder({ 'existing.txt': 'x' });
        try {
          await browseTo(driver, dir);
          await entry(driver, `${dir}/existing.txt`);
          await driver.findElement(By.css('button[aria-label="Upload file"]')).click();
          // the listing is reloaded once the upload is done
          await entry(driver, `${dir}/report.txt`);
          assert.equal(sshRun(sshd, `cat '${dir}/report.txt'`).toString('utf8'), fs.readFileSync(local, 'utf8'));
          assert.deepEqual(dialogLog(home), [{ kind: 'open', options: {} }]);
        } finally {
          fs.rmSync(dir, { recursive: true, force: true });
        }
      });
    },
  },
  {
    name: 'a file dropped from the desktop onto the window is uploaded into the shown folder',
    async run({ driver, env, home }) {
      const local = path.join(home, 'dropped.txt');
      fs.writeFileSync(local, 'from the desktop\n');
      await withOpenTab(driver, 'sftp-drop', async (sshd) => {
        const dir = remoteFolder({ 'existing.txt': 'x' });
        try {
          await browseTo(driver, dir);
          await entry(driver, `${dir}/existing.txt`);
          await dropFromDesktop(driver, env, await driver.findElement(By.css('.sftp-listing')), [local]);
          await entry(driver, `${dir}/dropped.txt`);
          assert.equal(sshRun(sshd, `cat '${dir}/dropped.txt'`).toString('utf8'), 'from the desktop\n');
        } finally {
          fs.rmSync(dir, { recursive: true, force: true });
        }
      });
    },
  },
  {
    name: 'a folder is downloaded as a ZIP archive through the save dialog',
    async run({ driver, home }) {
      const target = path.join(home, 'site.zip');
      writeDialogScript(home, [target]);
      await withOpenTab(driver, 'sftp-zip', async () => {
        const dir = remoteFolder({ 'site/index.html': '<h1>hello</h1>\n', 'site/css/app.css': 'body { margin: 0 }\n' });
        try {
          await browseTo(driver, dir);
          await downloadFromRow(driver, `${dir}/site`);
          await driver.wait(() => fs.existsSync(target), 15000, 'no archive was written');
          assert.deepEqual(dialogLog(home), [{ kind: 'save', options: { defaultPath: 'site.zip' } }]);
          const zip = readZip(target);
          assert.equal(zip.bad, null);
          assert.deepEqual(zip.entries, {
            'site/': '',
            'site/css/': '',
            'site/css/app.css': 'body { margin: 0 }\n',
            'site/index.html': '<h1>hello</h1>\n',
          });
        } finally {
          fs.rmSync(dir, { recursive: true, force: true });
        }
      });
    },
  },
  {
    name: 'a large download cancelled from its row leaves no local file',
    async run({ driver, home }) {
      const downloads = path.join(home, 'downloads');
      fs.mkdirSync(downloads);
      writeDialogScript(home, [path.join(downloads, 'big.zip')]);
      await withOpenTab(driver, 'sftp-cancel', async () => {
        const dir = remoteFolder({});
        try {
          // Random bytes do not compress, so zipping them takes seconds: time to cancel.
          fs.mkdirSync(path.join(dir, 'big'));
          execFileSync('sh', ['-c', `head -c 167772160 /dev/urandom > '${dir}/big/blob.bin' && chown -R $(stat -c %U '${dir}'): '${dir}'`]);
          await browseTo(driver, dir);
          await downloadFromRow(driver, `${dir}/big`);
          const cancel = await driver.wait(
            until.elementLocated(By.css('button[aria-label="Cancel download of big"]')),
            10000,
            'no running row',
          );
          const running = await driver.findElement(By.css('.sftp-transfer-row--download .sftp-transfer-label')).getText();
          assert.match(running, /^(Preparing ZIP…|\d+%)$/);
          await cancel.click();
          const label = await driver.wait(until.elementLocated(By.css('.sftp-transfer-row--cancelled .sftp-transfer-label')), 15000, 'not cancelled');
          assert.equal(await label.getText(), 'Cancelled');
          assert.deepEqual(fs.readdirSync(downloads), []);
          // the finished row goes by itself
          await driver.wait(async () => (await count(driver, '.sftp-transfer-row')) === 0, 5000, 'the row stayed');
        } finally {
          fs.rmSync(dir, { recursive: true, force: true });
        }
      });
    },
  },
];

import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { invoke, writeDialogScript } from './harness.mjs';

export const tests = [
  {
    name: 'a file is readable only after it was picked in a dialog',
    setup({ home }) {
      fs.writeFileSync(path.join(home, 'sessions.tarnowick'), 'exported ✓\n');
      writeDialogScript(home, [path.join(home, 'sessions.tarnowick')]);
    },
    async run({ driver, home }) {
      const file = path.join(home, 'sessions.tarnowick');
      const before = await invoke(driver, 'plugin:fs|read_text_file', { path: file });
      assert.equal(before.ok, false);
      assert.equal(before.type, 'string');
      const filters = [{ name: 'Tarnowick Export', extensions: ['tarnowick'] }];
      assert.deepEqual(await invoke(driver, 'plugin:dialog|open', { filters }), { ok: true, value: file });
      assert.deepEqual(await invoke(driver, 'plugin:fs|read_text_file', { path: file }), {
        ok: true,
        value: 'exported ✓\n',
      });
      // The dialog saw the page's options.
      const log = fs.readFileSync(path.join(home, 'dialogs.txt.log'), 'utf8').trim().split('\n').map(JSON.parse);
      assert.deepEqual(log, [{ kind: 'open', options: { filters } }]);
    },
  },
  {
    name: 'a saved file is replaced whole and a new one is private',
    setup({ home }) {
      writeDialogScript(home, [path.join(home, 'out.csv'), 'cancel']);
    },
    async run({ driver, home }) {
      const file = path.join(home, 'out.csv');
      const picked = await invoke(driver, 'plugin:dialog|save', { defaultPath: 'tarnowick-sessions.csv' });
      assert.deepEqual(picked, { ok: true, value: file });
      assert.deepEqual(await invoke(driver, 'plugin:fs|write_text_file', { path: file, contents: 'a,b\n1,2\n' }), {
        ok: true,
        value: null,
      });
      assert.equal(fs.readFileSync(file, 'utf8'), 'a,b\n1,2\n');
      assert.equal(fs.statSync(file).mode & 0o777, 0o600);
      await invoke(driver, 'plugin:fs|write_text_file', { path: file, contents: 'x' });
      assert.equal(fs.readFileSync(file, 'utf8'), 'x');
      // No temporary file is left beside it.
      assert.deepEqual(fs.readdirSync(home).filter((f) => f.includes('out.csv')), ['out.csv']);
      assert.deepEqual(await invoke(driver, 'plugin:dialog|save', {}), { ok: true, value: null });
      const other = await invoke(driver, 'plugin:fs|write_text_file', { path: path.join(home, 'x.txt'), contents: 'x' });
      assert.equal(other.ok, false);
      assert.equal(fs.existsSync(path.join(home, 'x.txt')), false);
    },
  },
];

tests.push({
  name: 'message and ask dialogs answer in order, argument errors are strings',
  setup({ home }) {
    writeDialogScript(home, ['yes', 'no']);
  },
  async run({ driver }) {
    const ask = { message: 'Replace the file?', title: 'Export', kind: 'warning' };
    assert.deepEqual(await invoke(driver, 'plugin:dialog|ask', ask), { ok: true, value: true });
    assert.deepEqual(await invoke(driver, 'plugin:dialog|message', { message: 'Done.' }), { ok: true, value: null });
    assert.deepEqual(await invoke(driver, 'plugin:dialog|ask', ask), { ok: true, value: false });
    assert.deepEqual(await invoke(driver, 'plugin:dialog|ask', {}), {
      ok: false,
      error: 'command plugin:dialog|ask missing required key message',
      type: 'string',
    });
    assert.deepEqual(await invoke(driver, 'plugin:dialog|nope'), {
      ok: false,
      error: 'Command plugin:dialog|nope not found',
      type: 'string',
    });
  },
});

// A private Secret Service for one test: its own session bus (dbus-daemon) and a
// gnome-keyring-daemon with an unlocked "login" collection, started without a display so
// that no prompt can appear. The app reaches it through the variables in `env`. Both
// daemons (and whatever the bus started) are stopped by pid.

import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { sleep, stopTree, withTimeout } from './harness.mjs';

const KEYRING_PASSWORD = 'test-keyring-pass';

function nameOwned(env) {
  const out = spawnSync(
    'dbus-send',
    ['--session', '--dest=org.freedesktop.DBus', '--print-reply', '/org/freedesktop/DBus',
      'org.freedesktop.DBus.NameHasOwner', 'string:org.freedesktop.secrets'],
    { env, encoding: 'utf8', timeout: 5000 },
  );
  return out.status === 0 && out.stdout.includes('boolean true');
}

// { env: { DBUS_SESSION_BUS_ADDRESS, XDG_RUNTIME_DIR }, stop() }
export async function startSecretService() {
  const root = fs.mkdtempSync(path.join(os.tmpdir(), 'tarnowick-e2e-keyring-'));
  const runtimeDir = path.join(root, 'run');
  const home = path.join(root, 'home');
  fs.mkdirSync(runtimeDir, { mode: 0o700 });
  fs.mkdirSync(home);
  const base = { ...process.env, HOME: home, XDG_RUNTIME_DIR: runtimeDir };
  delete base.DISPLAY;
  delete base.WAYLAND_DISPLAY;
  delete base.DBUS_SESSION_BUS_ADDRESS;

  const pids = [];
  const stop = async () => {
    for (const pid of pids.reverse()) await stopTree(pid);
    fs.rmSync(root, { recursive: true, force: true });
  };
  try {
    const bus = spawn('dbus-daemon', ['--session', '--nofork', '--nosyslog', '--print-address=1'], {
      env: base,
      stdio: ['ignore', 'pipe', 'ignore'],
    });
    pids.push(bus.pid);
    const address = await withTimeout(
      new Promise((resolve, reject) => {
        let text = '';
        bus.stdout.on('data', (d) => {
          text += d;
          if (text.includes('\n')) resolve(text.split('\n')[0].trim());
        });
        bus.on('exit', (code) => reject(new Error(`dbus-daemon exited with ${code}`)));
      }),
      10000,
      'starting dbus-daemon',
    );
    const env = { ...base, DBUS_SESSION_BUS_ADDRESS: address };

    const keyring = spawn('gnome-keyring-daemon', ['--foreground', '--unlock', '--components=secrets'], {
      env,
      stdio: ['pipe', 'ignore', 'ignore'],
    });
    pids.push(keyring.pid);
    keyring.stdin.end(KEYRING_PASSWORD);
    // Our daemon must own the name: one the bus activates by itself would start locked.
    const deadline = Date.now() + 10000;
    while (!nameOwned(env)) {
      if (keyring.exitCode !== null) throw new Error(`gnome-keyring-daemon exited with ${keyring.exitCode}`);
      if (Date.now() > deadline) throw new Error('gnome-keyring-daemon did not take org.freedesktop.secrets');
      await sleep(50);
    }
    return { env: { DBUS_SESSION_BUS_ADDRESS: address, XDG_RUNTIME_DIR: runtimeDir }, stop };
  } catch (error) {
    await stop();
    throw error;
  }
}

// A real OpenSSH sshd on 127.0.0.1 and a free port, for the terminal tests. The same
// recipe as the back end's C++ fixture (tests/fixtures/sshd.hpp), sharing its test user
// and the root-only password file, so both kinds of test can run side by side.
// Needs root and /usr/sbin/sshd; a missing peer throws, so the test fails rather than skips.

import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { freePort, processParents, sleep } from './harness.mjs';

export const TEST_USER = 'tarnowick-test';
const LOCK_PATH = '/tmp/tarnowick-test-user.lock';
const PASSWORD_PATH = '/tmp/tarnowick-test-user.password';
const SSHD = '/usr/sbin/sshd';

// Created once per machine under the lock the C++ fixture takes; the password is made
// only when the user is new or the file is missing, and never passes through argv.
const ENSURE_USER = `
set -e
created=
if ! id -u ${TEST_USER} >/dev/null 2>&1; then useradd -m -s /bin/bash ${TEST_USER}; created=1; fi
if [ -z "$created" ] && [ -s ${PASSWORD_PATH} ]; then exit 0; fi
pw=$(head -c 16 /dev/urandom | od -An -tx1 | tr -d ' \\n')
printf '%s:%s\\n' ${TEST_USER} "$pw" | chpasswd
umask 077
printf '%s' "$pw" > ${PASSWORD_PATH}
`;

function ensureUser() {
  execFileSync('flock', [LOCK_PATH, 'sh', '-c', ENSURE_USER], { stdio: ['ignore', 'ignore', 'pipe'] });
  return fs.readFileSync(PASSWORD_PATH, 'utf8');
}

function keygen(file, args) {
  execFileSync('ssh-keygen', ['-q', ...args, '-C', TEST_USER, '-f', file], { stdio: ['ignore', 'ignore', 'pipe'] });
}

function portAccepts(port) {
  return new Promise((resolve) => {
    const socket = net.connect({ host: '127.0.0.1', port }, () => {
      socket.destroy();
      resolve(true);
    });
    socket.on('error', () => resolve(false));
  });
}

export class Sshd {
  static async start() {
    if (process.getuid() !== 0) throw new Error('the sshd fixture needs root');
    if (!fs.existsSync(SSHD)) throw new Error(`${SSHD} is missing`);
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'tarnowick-sshd-'));
    fs.chmodSync(dir, 0o755);
    fs.mkdirSync('/run/sshd', { recursive: true });
    const sshd = new Sshd(dir, ensureUser());
    for (const type of ['ed25519', 'ecdsa']) keygen(path.join(dir, `hk_${type}`), ['-t', type, '-N', '']);
    keygen(path.join(dir, 'hk_rsa'), ['-t', 'rsa', '-b', '3072', '-N', '']);
    await sshd.#listen();
    return sshd;
  }

  constructor(dir, password) {
    this.dir = dir;
    this.user = TEST_USER;
    this.password = password;
    this.port = 0;
    this.child = null;
  }

  get pid() {
    return this.child?.pid ?? -1;
  }

  // SHA256 fingerprints of the host keys, as ssh-keygen prints them ("SHA256:...").
  hostKeyFingerprints() {
    return ['ed25519', 'rsa', 'ecdsa'].map((t) => {
      const line = execFileSync('ssh-keygen', ['-l', '-E', 'sha256', '-f', path.join(this.dir, `hk_${t}.pub`)], {
        encoding: 'utf8',
      });
      return line.split(' ')[1];
    });
  }

  log() {
    try {
      return fs.readFileSync(path.join(this.dir, 'sshd.log'), 'utf8');
    } catch {
      return '';
    }
  }

  #writeConfig() {
    const lines = [
      `ListenAddress 127.0.0.1:${this.port}`,
      ...['ed25519', 'rsa', 'ecdsa'].map((t) => `HostKey ${path.join(this.dir, `hk_${t}`)}`),
      `PidFile ${path.join(this.dir, 'sshd.pid')}`,
      'UsePAM no',
      'PasswordAuthentication yes',
      'KbdInteractiveAuthentication no',
      'PubkeyAuthentication no',
      'PermitRootLogin no',
      'StrictModes no',
      'Subsystem sftp internal-sftp',
      'LogLevel VERBOSE',
      'MaxSessions 20',
      'MaxStartups 50',
    ];
    const file = path.join(this.dir, 'sshd_config');
    fs.writeFileSync(file, `${lines.join('\n')}\n`, { mode: 0o644 });
    return file;
  }

  async #listen() {
    for (let attempt = 0; attempt < 5; attempt++) {
      this.port = await freePort();
      const config = this.#writeConfig();
      execFileSync(SSHD, ['-t', '-f', config], { stdio: ['ignore', 'ignore', 'pipe'] });
      const child = spawn(SSHD, ['-D', '-e', '-f', config, '-E', path.join(this.dir, 'sshd.log')], {
        stdio: 'ignore',
      });
      this.child = child;
      const deadline = Date.now() + 10000;
      while (Date.now() < deadline && child.exitCode === null && child.signalCode === null) {
        if (await portAccepts(this.port)) return;
        await sleep(20);
      }
      await this.stop(); // lost the port to someone else: try another
    }
    throw new Error(`sshd did not start; log: ${this.log()}`);
  }

  // Every process below the listener: the per-connection sshd processes and their shells.
  sessionPids() {
    if (this.pid <= 0) return [];
    const parents = processParents();
    const out = [];
    for (const [child, parent] of parents) {
      let p = parent;
      for (let depth = 0; depth < 16 && p > 1; depth++) {
        if (p === this.pid) {
          out.push(child);
          break;
        }
        p = parents.get(p);
        if (p === undefined) break;
      }
    }
    return out;
  }

  signalSessions(signal) {
    for (const p of this.sessionPids()) {
      try {
        process.kill(p, signal);
      } catch {
        // already gone
      }
    }
  }

  async stop() {
    const child = this.child;
    if (!child) return;
    const sessions = this.sessionPids();
    this.child = null;
    if (child.exitCode !== null || child.signalCode !== null) return;
    const exited = new Promise((resolve) => child.once('exit', resolve));
    child.kill('SIGTERM');
    for (const p of sessions) {
      try {
        process.kill(p, 'SIGKILL');
      } catch {
        // already gone
      }
    }
    await Promise.race([exited, sleep(5000)]);
    if (child.exitCode === null && child.signalCode === null) child.kill('SIGKILL');
  }

  async dispose() {
    await this.stop();
    fs.rmSync(this.dir, { recursive: true, force: true });
  }
}

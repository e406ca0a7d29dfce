// Idle memory, by hand (not part of any suite; needs root for the test sshd):
//   node bench/ui/memory_bench.mjs [--tabs 10] [--settle-secs 10] [--rounds 2] [--smaps 1]
// PSS (smaps_rollup) of the automation build and all its WebKit processes: idle after unlock
// with no tab, then with one and with --tabs idle tabs on the fixture sshd; and, under the same
// kind of Xvfb, the bare web view on a blank page (shell_bare_view_bench --blank), its peer. Each
// round measures the bare view, then ours, so the two see the same load. With --smaps 1 every figure
// is also taken apart per process by kind of mapping.

import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { ROOT, descendants, sleep, startXvfb, stopTree, testEnvironment } from '../../tests/e2e/harness.mjs';
import { Sshd } from '../../tests/e2e/sshd_helpers.mjs';
import { numberOption, openTabOn, processNamed, pssByProgram, runBench, setUpAndUnlock, withBenchWindow } from './window.mjs';

const option = numberOption;
const TABS = option('tabs', 10);
const SETTLE_SECS = option('settle-secs', 10);
const ROUNDS = option('rounds', 2);
const SMAPS = option('smaps', 0) === 1;
const PASSWORD = 'bench master password 1';
const BARE = path.join(ROOT, 'build', 'bench', 'shell', 'shell_bare_view_bench');

// The kind of a mapping, from its smaps header line ("addr perms offset dev inode name").
export function mappingKind(header) {
  const fields = header.trim().split(/\s+/);
  const perms = fields[1] ?? '';
  const name = fields.slice(5).join(' ');
  if (name === '[heap]') return 'heap';
  if (name.startsWith('[stack')) return 'stack';
  if (name.startsWith('[')) return 'kernel';
  if (name === '') return perms.includes('x') ? 'jit' : 'anon';
  if (name.startsWith('/dev/dri') || name.includes('dmabuf') || name.startsWith('/drm')) return 'gpu';
  if (name.startsWith('/memfd:') || name.startsWith('/dev/shm') || name.startsWith('/SYSV')) return 'shared-mem';
  if (/\.(ttf|otf|ttc|pfb|woff2?)\b/i.test(name) || name.includes('/fonts/')) return 'fonts';
  if (/\.so(\.|$)/.test(name) || name.endsWith('/WebKitWebProcess') || name.endsWith('/WebKitNetworkProcess'))
    return 'code';
  if (name.includes('/icu') || name.endsWith('.dat')) return 'icu';
  if (name.includes('(deleted)')) return 'deleted-file';
  return perms.includes('x') ? 'code' : 'other-file';
}

// PSS in MiB by kind of mapping of one process.
function pssByKind(pid) {
  const by = {};
  let kind = 'anon';
  for (const line of fs.readFileSync(`/proc/${pid}/smaps`, 'utf8').split('\n')) {
    if (/^[0-9a-f]+-[0-9a-f]+ /.test(line)) kind = mappingKind(line);
    else if (line.startsWith('Pss:')) by[kind] = (by[kind] ?? 0) + Number(line.split(/\s+/)[1]) / 1024;
  }
  return by;
}

// Private_Clean + Private_Dirty in MiB: what the process alone holds, whoever else maps the
// same libraries (other programs on a shared machine move PSS, not this).
function privateMiB(pid) {
  const rollup = fs.readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8');
  const kib = (field) => Number(new RegExp(`${field}:\\s+(\\d+)`).exec(rollup)?.[1] ?? 0);
  return (kib('Private_Clean') + kib('Private_Dirty')) / 1024;
}

function privateTotal(root) {
  let sum = 0;
  for (const pid of [root, ...descendants(root)]) {
    try {
      sum += privateMiB(pid);
    } catch {
      // gone meanwhile
    }
  }
  return sum;
}

function smapsLines(root) {
  const out = [];
  for (const pid of [root, ...descendants(root)]) {
    try {
      const name = fs.readFileSync(`/proc/${pid}/comm`, 'utf8').trim();
      const by = Object.entries(pssByKind(pid)).filter(([, mib]) => mib >= 0.5).sort((a, b) => b[1] - a[1]);
      const kinds = by.map(([k, mib]) => `${k} ${mib.toFixed(1)}`).join(', ');
      out.push(`    ${name} (private ${privateMiB(pid).toFixed(1)}): ${kinds}`);
    } catch {
      // gone meanwhile
    }
  }
  return out;
}

// PSS by program once the processes had time to settle (lazy modules in, collections done).
async function settled(pid) {
  await sleep(SETTLE_SECS * 1000);
  return { by: pssByProgram(pid), own: privateTotal(pid), smaps: SMAPS ? smapsLines(pid) : [] };
}

const total = (by) => Object.values(by).reduce((a, b) => a + b, 0);
const parts = (by) => Object.entries(by).map(([name, mib]) => `${name} ${mib.toFixed(0)}`).join(', ');
const median = (v) => [...v].sort((a, b) => a - b)[Math.floor((v.length - 1) / 2)];

// On its own display and with ours not running: PSS splits the pages of the shared libraries
// between the processes that map them, so a peer measured next to ours would look smaller.
async function barePss() {
  const xvfb = await startXvfb();
  const { home, env } = testEnvironment(xvfb.display);
  const child = spawn(BARE, ['--blank'], { env, stdio: 'ignore', detached: true });
  try {
    return await settled(child.pid);
  } finally {
    await stopTree(child.pid);
    await xvfb.stop();
    fs.rmSync(home, { recursive: true, force: true });
  }
}

// The step a failure happened in, with what the page showed then.
async function step(driver, what, run) {
  try {
    return await run();
  } catch (error) {
    const text = await driver.executeScript('return document.body.innerText').catch(() => '?');
    throw new Error(`${what}: ${error.message}; the page showed: ${JSON.stringify(String(text).slice(0, 400))}`);
  }
}

async function ours({ driver, driverProcess }, sshd) {
  const session = await step(driver, 'unlocking', () => setUpAndUnlock(driver, sshd, PASSWORD));
  const app = processNamed(driverProcess.pid, 'tarnowick-automation');
  const figures = [['idle after unlock, no tab', await settled(app)]];
  await step(driver, 'opening the first tab', () => openTabOn(driver, session));
  figures.push(['one idle tab', await settled(app)]);
  for (let i = 1; i < TABS; i++) await step(driver, `opening tab ${i + 1}`, () => openTabOn(driver, session));
  figures.push([`${TABS} idle tabs`, await settled(app)]);
  return figures;
}

function print(label, figure, bare) {
  const over = bare === undefined ? '' : `bare view + ${(total(figure.by) - total(bare.by)).toFixed(0)}; `;
  const ownOver = bare === undefined ? '' : ` (+${(figure.own - bare.own).toFixed(0)})`;
  console.log(`  ${label}: ${total(figure.by).toFixed(0)} MiB (${over}${parts(figure.by)}); private ${figure.own.toFixed(0)}${ownOver}`);
  for (const line of figure.smaps) console.log(line);
}

runBench(async () => {
  if (!fs.existsSync(BARE)) throw new Error(`${BARE} is missing (scripts/build)`);
  const sshd = await Sshd.start();
  const over = new Map();
  try {
    for (let round = 1; round <= ROUNDS; round++) {
      const bare = await barePss();
      await withBenchWindow(async (window) => {
        const figures = await ours(window, sshd);
        console.log(`round ${round}:`);
        print('bare view on a blank page', bare);
        for (const [label, figure] of figures) {
          print(`ours, ${label}`, figure, bare);
          over.set(label, [...(over.get(label) ?? []), [total(figure.by) - total(bare.by), figure.own - bare.own]]);
        }
      });
    }
  } finally {
    await sshd.dispose();
  }
  for (const [label, values] of over) {
    const pss = values.map(([p]) => p);
    const own = values.map(([, o]) => o);
    const fmt = (v) => v.map((x) => x.toFixed(0)).join(', ');
    console.log(
      `ours over the bare view, ${label}: PSS median +${median(pss).toFixed(0)} MiB (${fmt(pss)}); ` +
        `private median +${median(own).toFixed(0)} MiB (${fmt(own)})`,
    );
  }
});

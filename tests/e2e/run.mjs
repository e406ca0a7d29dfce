// Runs every tests/e2e/*.test.mjs against the real window of the automation build.
// Each test gets a fresh HOME, its own WebKitWebDriver and its own application process.
// Prints "N passed, N failed" as its last line.

import fs from 'node:fs';
import path from 'node:path';
import { pathToFileURL } from 'node:url';
import {
  APP, ARTIFACTS, ROOT, openApp, screenshot, startDriver, startXvfb, testEnvironment, withTimeout,
} from './harness.mjs';

const TEST_LIMIT_MS = 90000;
const filter = process.argv[2] ? new RegExp(process.argv[2]) : null;

async function main() {
  if (!fs.existsSync(APP)) {
    console.log(`e2e: ${APP} is missing; build it with scripts/build`);
    console.log('0 passed, 1 failed');
    process.exitCode = 1;
    return;
  }
  fs.mkdirSync(ARTIFACTS, { recursive: true });
  const dir = path.join(ROOT, 'tests', 'e2e');
  const files = fs.readdirSync(dir).filter((f) => f.endsWith('.test.mjs')).sort();
  const cases = [];
  for (const file of files) {
    const mod = await import(pathToFileURL(path.join(dir, file)).href);
    for (const t of mod.tests) cases.push({ ...t, name: `${file.replace('.test.mjs', '')}: ${t.name}` });
  }

  let passed = 0;
  let failed = 0;
  const xvfb = await startXvfb();
  try {
    for (const t of cases) {
      if (filter && !filter.test(t.name)) continue;
      const { home, env } = testEnvironment(xvfb.display);
      let driverProcess;
      let driver;
      const started = Date.now();
      try {
        if (t.setup) t.setup({ home, env });
        driverProcess = await startDriver(env);
        driver = await openApp(driverProcess.url);
        // Closes nothing itself: the test has ended the first app run its own way.
        const reopen = async () => {
          await withTimeout(driver.quit(), 10000, 'closing the session').catch(() => {});
          await driverProcess.stop();
          driver = undefined;
          driverProcess = await startDriver(env);
          driver = await openApp(driverProcess.url);
          return driver;
        };
        await withTimeout(
          t.run({ driver, home, env, driverPid: () => driverProcess.pid, reopen }),
          TEST_LIMIT_MS,
          t.name,
        );
        passed++;
        console.log(`ok   ${t.name} (${Date.now() - started} ms)`);
      } catch (error) {
        failed++;
        console.log(`FAIL ${t.name}: ${error && error.stack ? error.stack : error}`);
        if (driver) {
          try {
            const shot = await screenshot(driver);
            const file = path.join(ARTIFACTS, `${t.name.replace(/[^A-Za-z0-9_-]+/g, '_')}.png`);
            fs.writeFileSync(file, shot, 'base64');
            console.log(`     screenshot: ${file}`);
          } catch (shotError) {
            console.log(`     no screenshot: ${shotError.message}`);
          }
        }
        if (driverProcess) console.log(`     driver log:\n${driverProcess.log().slice(-4000)}`);
      } finally {
        if (driver) await withTimeout(driver.quit(), 10000, 'closing the session').catch(() => {});
        if (driverProcess) await driverProcess.stop();
        // A process of the app that is still on its way out (WebKit's shader cache) can
        // write into the home while it goes: retry, and never let a leftover folder end the run.
        try {
          fs.rmSync(home, { recursive: true, force: true, maxRetries: 10, retryDelay: 200 });
        } catch (error) {
          console.log(`     could not remove ${home}: ${error.message}`);
        }
      }
    }
  } finally {
    await xvfb.stop();
  }
  console.log(`${passed} passed, ${failed} failed`);
  process.exitCode = failed === 0 && passed > 0 ? 0 : 1;
}

main().catch((error) => {
  console.log(`e2e harness failed: ${error && error.stack ? error.stack : error}`);
  console.log('0 passed, 1 failed');
  process.exitCode = 1;
});

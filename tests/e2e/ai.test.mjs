import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { By, Key, Origin, until } from 'selenium-webdriver';
import { startChatServer } from '../fixtures/chat_server.mjs';
import { countCss as count, invoke, sleep } from './harness.mjs';
import { screenLines, typeLine, waitForLine, withOpenTab } from './terminal.test.mjs';

const PASSWORD = 'ai e2e master password';
const MODEL = 'fixture-model';

const pressCtrl = (driver, key) => driver.actions().keyDown(Key.CONTROL).sendKeys(key).keyUp(Key.CONTROL).perform();
const button = (driver, text) => driver.findElement(By.xpath(`//button[normalize-space()="${text}"]`));
// Replaces a field's text as typed; WebKitWebDriver's Control chords leave Control held.
async function retype(driver, id, text) {
  const field = await driver.findElement(By.id(id));
  await driver.executeScript('arguments[0].select();', field);
  await field.sendKeys(text);
}
const settingsRecord = (driver) => driver.executeScript('return JSON.parse(localStorage.getItem("tarnowick-settings") || "{}");');

async function withChatServer(run) {
  const server = await startChatServer();
  try {
    await run(server);
  } finally {
    await server.close();
  }
}

// The chat requests the server saw (not the connection tests).
const chatRequests = (server) => server.requests().filter((r) => r.json?.stream === true);
const lastUserMessage = (request) => request.json.messages.filter((m) => m.role === 'user').at(-1).content;

async function openAiSettings(driver) {
  await pressCtrl(driver, ',');
  const tab = await driver.wait(until.elementLocated(By.xpath('//button[@role="tab" and text()="AI Assistant"]')), 10000);
  // a click while the dialog still moves in can miss; the tab says when it took
  await driver.wait(async () => {
    if ((await tab.getAttribute('aria-selected')) === 'true') return true;
    await tab.click();
    return false;
  }, 10000, 'the AI Assistant tab did not open');
  await driver.wait(until.elementIsVisible(driver.findElement(By.id('ai-settings-service'))), 10000);
}

async function closeSettings(driver) {
  await pressCtrl(driver, ',');
  await driver.wait(async () => (await count(driver, '.dialog-overlay')) === 0, 5000, 'the settings stayed open');
}

async function saveAiConfig(driver) {
  await button(driver, 'Save AI Config').click();
  await driver.wait(async () => (await settingsRecord(driver)).ai_enabled === true, 10000, 'Save did not enable the AI');
  await driver.wait(until.elementLocated(By.xpath('//button[normalize-space()="Save AI Config" and not(@disabled)]')), 5000);
}

// Points the "Custom URL" service at the server and saves, through the settings as a user does.
export async function configureAi(driver, server) {
  await openAiSettings(driver);
  await driver.findElement(By.css('#ai-settings-service option[value="custom"]')).click();
  await driver.findElement(By.id('ai-settings-url')).sendKeys(server.baseUrl);
  await driver.findElement(By.id('ai-settings-model')).sendKeys(MODEL);
  await saveAiConfig(driver);
  await closeSettings(driver);
}

export async function openAiTool(driver) {
  await driver.findElement(By.css('.right-panel-tab[title="AI Assistant"]')).click();
  return driver.wait(until.elementLocated(By.css('textarea[aria-label="AI chat message input"]')), 5000, 'no chat input');
}

export async function ask(driver, text) {
  const input = await openAiTool(driver);
  await input.sendKeys(text, Key.ENTER);
}

// A bubble's text without its time stamp.
const bubbleText = (bubble) => bubble.findElement(By.css('.ai-markdown, .ai-bubble-text')).getText();

export const FINAL_ANSWER = '.ai-bubble--assistant:not(.ai-bubble--thinking):not(.ai-bubble--streaming)';

async function waitForAnswer(driver) {
  await driver.wait(async () => (await count(driver, FINAL_ANSWER)) > 0, 20000, 'no answer was shown');
  return driver.findElement(By.css(FINAL_ANSWER));
}

// Vault set up and unlocked, the layout shown without any tab.
async function enterLayout(driver) {
  await driver.wait(() => driver.executeScript('return typeof window.__tarnowickInvoke === "function";'), 10000);
  const made = await invoke(driver, 'setup_master_password', { password: PASSWORD, hint: null });
  assert.equal(made.ok, true, `set-up failed: ${made.error}`);
  await driver.navigate().refresh();
  const field = await driver.wait(until.elementLocated(By.css('.master-password-form input[type="password"]')), 15000);
  const remember = await driver.findElement(By.css('.master-password-remember input'));
  if (await remember.isSelected()) await remember.click();
  await field.sendKeys(PASSWORD, Key.ENTER);
  await driver.wait(until.elementLocated(By.css('.session-sidebar')), 15000, 'the layout did not show');
}

// Where a row of the tab's terminal that holds `text` starts and ends on the screen. A drag
// past the text selects the row; the selection drops its trailing blanks.
function rowSpan(driver, tabId, text) {
  return driver.executeScript(
    `const rows = document.querySelectorAll('.terminal-container[data-tab-id="' + arguments[0] + '"] .xterm-rows > div');
     const row = [...rows].findLast((r) => r.textContent.replace(/\\u00a0/g, ' ').trimEnd() === arguments[1]);
     if (!row) return null;
     const box = row.getBoundingClientRect();
     return { x0: Math.round(box.left + 2), x1: Math.round(box.right - 4), y: Math.round(box.top + box.height / 2) };`,
    tabId,
    text,
  );
}

export const tests = [
  {
    name: 'the endpoint and key set in the settings pass Test Connection and are saved; the page keeps no key',
    async run({ driver, home }) {
      await withChatServer(async (server) => {
        await enterLayout(driver);
        await openAiSettings(driver);
        await retype(driver, 'ai-settings-url', server.baseUrl);
        const key = 'sk-e2e-secret-4711';
        await driver.findElement(By.id('ai-settings-key')).sendKeys(key);
        await retype(driver, 'ai-settings-model', MODEL);

        await button(driver, 'Test Connection').click();
        const result = await driver.wait(until.elementLocated(By.css('.settings-result--success')), 15000, 'the test did not pass');
        assert.equal(await result.getText(), 'Hello');
        const [test] = server.requests();
        assert.equal(test.path, '/v1/chat/completions');
        assert.equal(test.headers.authorization, `Bearer ${key}`);
        assert.equal(test.json.model, MODEL);
        assert.deepEqual(test.json.messages, [
          { role: 'system', content: 'You are a test.' },
          { role: 'user', content: 'Say hello in one word.' },
        ]);

        await saveAiConfig(driver);
        assert.equal(await driver.findElement(By.id('ai-settings-key')).getAttribute('value'), '');
        const stored = await settingsRecord(driver);
        assert.deepEqual(
          [stored.ai_provider, stored.ai_base_url, stored.ai_model, stored.ai_enabled],
          ['openai', server.baseUrl, MODEL, true],
        );
        const page = await driver.executeScript('return JSON.stringify(localStorage) + document.body.innerHTML;');
        assert.ok(!page.includes(key), 'the page still holds the key');
        // kept in the vault, encrypted
        const credentials = fs.readFileSync(path.join(home, '.tarnowick', 'credentials.json'), 'utf8');
        assert.ok(credentials.includes('__ai_api_key__openai'), 'no stored key for the provider');
        assert.ok(!credentials.includes(key), 'the key is stored in the clear');
      });
    },
  },
  {
    name: 'a question is answered as it streams, rendered as Markdown, and its link opens in the browser only when confirmed',
    async run({ driver, home }) {
      await withChatServer(async (server) => {
        await withOpenTab(driver, 'ai-ask', async () => {
          await configureAi(driver, server);
          server.script({
            kind: 'stream',
            chunks: ['Use **', 'ss', '** to list', ' listening sockets:\n\n', '```bash\nss -tlnp\n```\n\n', 'See [the manual](https://man.example.invalid/ss).'],
            delayMs: 400,
          });
          await openAiTool(driver);
          // every text the streaming bubble shows, seen in the page as it changes
          await driver.executeScript(
            `window.__partials = [];
             new MutationObserver(() => {
               const text = document.querySelector('.ai-bubble--streaming .ai-markdown')?.textContent;
               if (text && window.__partials.at(-1) !== text) window.__partials.push(text);
             }).observe(document.querySelector('[role="log"]'), { childList: true, subtree: true, characterData: true });`,
          );
          await ask(driver, 'which ports are open?');
          const answer = await waitForAnswer(driver);
          const partials = await driver.executeScript('return window.__partials;');
          assert.ok(partials.length >= 2, `the answer did not show as it streamed: ${JSON.stringify(partials)}`);
          assert.ok(partials[0].startsWith('Use'), partials[0]);
          assert.ok(!partials[0].includes('sockets'), `the first text shown was the whole answer: ${partials[0]}`);
          assert.equal(await answer.findElement(By.css('strong')).getText(), 'ss');
          assert.equal(await answer.findElement(By.css('.ai-code-block-lang')).getText(), 'bash');
          assert.equal(await answer.findElement(By.css('.ai-code-block pre code')).getText(), 'ss -tlnp');
          const [request] = chatRequests(server);
          assert.equal(request.json.model, MODEL);
          assert.equal(lastUserMessage(request), 'which ports are open?');
          assert.equal((await driver.findElements(By.css('.ai-bubble--user'))).length, 1);

          const page = await driver.getCurrentUrl();
          await answer.findElement(By.xpath('.//button[text()="the manual"]')).click();
          const dialog = await driver.wait(until.elementLocated(By.css('.link-dialog')), 5000, 'no link confirmation');
          // read as text content: the dialog may still be fading in
          assert.equal(await dialog.findElement(By.css('.link-dialog__host')).getAttribute('textContent'), 'man.example.invalid');
          const opened = path.join(home, 'opened-urls.txt');
          assert.ok(!fs.existsSync(opened), 'the link opened before it was confirmed');
          await dialog.findElement(By.xpath('.//button[text()="Open"]')).click();
          await driver.wait(() => fs.existsSync(opened), 5000, 'the link did not go to the browser');
          assert.deepEqual(fs.readFileSync(opened, 'utf8').trim().split('\n'), ['https://man.example.invalid/ss']);
          assert.equal(await driver.getCurrentUrl(), page);
          assert.equal((await driver.getAllWindowHandles()).length, 1);
        });
      });
    },
  },
  {
    name: 'Explain with AI on selected terminal output opens the AI tool and sends the selection redacted',
    async run({ driver }) {
      await withChatServer(async (server) => {
        await withOpenTab(driver, 'ai-explain', async (sshd, tabId) => {
          await configureAi(driver, server);
          server.script({ kind: 'stream', chunks: ['The deploy ', 'was refused.'] });
          const line = 'deploy failed: password=hunter2e2e';
          await typeLine(driver, tabId, `printf 'deploy failed: %s\\n' password=hunter2e2e`);
          await waitForLine(driver, tabId, (l) => l === line, 'the failure line');
          const span = await rowSpan(driver, tabId, line);
          await driver
            .actions()
            .move({ origin: Origin.VIEWPORT, x: span.x0, y: span.y })
            .press()
            .move({ origin: Origin.VIEWPORT, x: span.x1, y: span.y, duration: 200 })
            .release()
            .perform();
          // WebDriver's right click sends no contextmenu event to the page (see the sessions
          // tests), so the event goes to the terminal; the selection and the menu are real.
          await driver.executeScript(
            `const host = document.querySelector('.terminal-container[data-tab-id="' + arguments[0] + '"] .terminal-host');
             host.dispatchEvent(new MouseEvent('contextmenu', { bubbles: true, cancelable: true, button: 2,
               clientX: arguments[1], clientY: arguments[2] }));`,
            tabId,
            span.x0 + 10,
            span.y,
          );
          const explain = await driver.wait(
            until.elementLocated(By.xpath('//button[@role="menuitem" and text()="Explain with AI"]')),
            5000,
            'no Explain with AI in the menu',
          );
          await explain.click();

          const answer = await waitForAnswer(driver);
          assert.equal(await bubbleText(answer), 'The deploy was refused.');
          const notice = await bubbleText(await driver.findElement(By.css('.ai-bubble--system')));
          assert.ok(notice.startsWith('Explaining selected terminal text'), notice);
          const [request] = chatRequests(server);
          const sent = lastUserMessage(request);
          assert.ok(sent.startsWith('You are a Linux/Unix systems expert.'), sent);
          assert.ok(sent.includes('```\ndeploy failed: password=[REDACTED]\n```'), sent);
          assert.ok(!request.body.includes('hunter2e2e'), 'the password reached the server');
        });
      });
    },
  },
  {
    name: 'Paste puts a suggested one-line command into the terminal, and Enter runs it',
    async run({ driver }) {
      await withChatServer(async (server) => {
        await withOpenTab(driver, 'ai-paste', async (sshd, tabId) => {
          await configureAi(driver, server);
          server.script({ kind: 'stream', chunks: ['Run:\n\n```bash\n', 'echo ai-$((6*7))-pasted\n', '```\n'] });
          await ask(driver, '# print the answer');
          const answer = await waitForAnswer(driver);
          const [request] = chatRequests(server);
          assert.ok(lastUserMessage(request).endsWith('User wants to: print the answer'));
          assert.equal(await bubbleText(await driver.findElement(By.css('.ai-bubble--user'))), 'Generate command: print the answer');

          await answer.findElement(By.xpath('.//button[text()="Paste"]')).click();
          await driver.wait(until.elementLocated(By.xpath('//button[text()="Pasted!"]')), 5000, 'the paste was not taken');
          assert.equal(await count(driver, '[role="alertdialog"]'), 0, 'a safe line asked for confirmation');
          await waitForLine(driver, tabId, (l) => l.endsWith('$ echo ai-$((6*7))-pasted'), 'the pasted command line');
          await sleep(500);
          assert.ok(!(await screenLines(driver, tabId)).includes('ai-42-pasted'), 'the command ran without Enter');
          await typeLine(driver, tabId, '');
          await waitForLine(driver, tabId, (l) => l === 'ai-42-pasted', 'the output of the pasted command');
        });
      });
    },
  },
  {
    name: 'Stop ends a streaming answer mid-way, keeps what came and closes the stream at the server',
    async run({ driver }) {
      await withChatServer(async (server) => {
        await withOpenTab(driver, 'ai-stop', async () => {
          await configureAi(driver, server);
          const chunks = Array.from({ length: 100 }, (_, i) => `w${i} `);
          server.script({ kind: 'stream', chunks, delayMs: 150 });
          await ask(driver, 'count slowly');
          await driver.wait(
            async () => (await driver.executeScript('return document.querySelector(".ai-bubble--streaming")?.textContent ?? "";')).includes('w3'),
            15000,
            'the answer did not stream',
          );
          await driver.findElement(By.css('button[aria-label="Stop generating"]')).click();
          await driver.wait(until.elementLocated(By.css('button[aria-label="Send message"]')), 5000, 'streaming did not end');
          const text = await bubbleText(await waitForAnswer(driver));
          assert.ok(text.startsWith('w0 w1 w2 w3'), text);
          assert.ok(text.endsWith('(generation stopped)'), text);
          assert.ok(!text.includes('w99'), text);
          await driver.wait(() => chatRequests(server)[0].closedAt !== null, 5000, 'the stream stayed open at the server');
          const [request] = chatRequests(server);
          assert.ok(request.closedAt - request.receivedAt < 100 * 150, 'the server sent the whole answer');
          // the chat goes on after a stop
          server.script({ kind: 'stream', chunks: ['next answer'] });
          await ask(driver, 'again');
          await driver.wait(async () => (await count(driver, FINAL_ANSWER)) === 2, 10000, 'no second answer');
        });
      });
    },
  },
];

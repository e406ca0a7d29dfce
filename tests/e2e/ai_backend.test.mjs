import assert from 'node:assert/strict';
import { invoke } from './harness.mjs';
import { startChatServer } from '../fixtures/chat_server.mjs';

// Sends one prompt through the page bridge and collects the tab's AI events until its
// ai-done- or ai-error-, as [kind, payload] pairs.
function chatAndCollect(driver, tabId, prompt) {
  return driver.executeAsyncScript(
    `const [tabId, prompt, done] = arguments;
     const seen = [];
     const stops = [];
     const finish = (result) => { stops.forEach((stop) => stop()); done(result); };
     Promise.all(['chunk', 'done', 'error'].map((kind) =>
       window.__tarnowickListen('ai-' + kind + '-' + tabId, (e) => {
         seen.push([kind, e.payload]);
         if (kind !== 'chunk') finish({ seen });
       }).then((stop) => stops.push(stop))))
       .then(() => window.__tarnowickInvoke('ai_chat', { tabId, prompt }))
       .catch((error) => finish({ error: String(error), seen }));`,
    tabId,
    prompt,
  );
}

export const tests = [
  {
    name: 'an answer of the loopback chat server streams to the window as ai- events',
    async run({ driver }) {
      const server = await startChatServer();
      try {
        const config = {
          provider: 'ollama', base_url: server.baseUrl, api_key: null, model: 'fixture', max_context_tokens: 4000, temperature: 0.3,
        };
        assert.deepEqual(await invoke(driver, 'ai_chat', { tabId: 'e2e-tab', prompt: 'hi' }),
          { ok: false, error: 'AI not configured. Open Settings to set up an AI provider.', type: 'string' });
        assert.deepEqual(await invoke(driver, 'ai_set_config', { config }), { ok: true, value: null });
        server.script({ kind: 'stream', chunks: ['Hel', 'lo'], delayMs: 20 });
        const result = await chatAndCollect(driver, 'e2e-tab', '  what is up?  ');
        assert.equal(result.error, undefined);
        assert.deepEqual(result.seen, [['chunk', 'Hel'], ['chunk', 'lo'], ['done', 'Hello']]);
        const [request] = server.requests();
        assert.equal(request.headers.authorization, 'Bearer unused');
        assert.deepEqual(request.json.messages.slice(1), [{ role: 'user', content: 'what is up?' }]);
      } finally {
        await server.close();
      }
    },
  },
];

import { defineConfig } from 'vite';
import { fileURLToPath } from 'node:url';

const uiRoot = fileURLToPath(new URL('.', import.meta.url));

// The page runs under a policy with no inline script, no eval and no fetch, so the build
// must not add a module-preload polyfill (it fetches) or inline any script.
export default defineConfig({
  root: uiRoot,
  base: '/',
  publicDir: false,
  build: {
    outDir: fileURLToPath(new URL('../dist', import.meta.url)),
    emptyOutDir: true,
    modulePreload: { polyfill: false },
    sourcemap: false,
    target: 'es2022',
  },
  // Monaco's language workers: separate module scripts under /assets, loaded from the app's
  // own origin (the policy refuses blob: and inline workers).
  worker: { format: 'es' },
  server: { port: 1420, strictPort: true, host: '127.0.0.1' },
});

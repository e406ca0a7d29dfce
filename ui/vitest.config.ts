import { defineConfig } from 'vitest/config';
import { fileURLToPath } from 'node:url';

const repoRoot = fileURLToPath(new URL('..', import.meta.url));

// UI unit tests: jsdom, jest-dom matchers, every file under tests/ui.
export default defineConfig({
  root: repoRoot,
  test: {
    environment: 'jsdom',
    include: ['tests/ui/**/*.test.{ts,tsx}'],
    setupFiles: [fileURLToPath(new URL('./vitest.setup.ts', import.meta.url))],
    restoreMocks: true,
    // The terminal and dialog tests drive the real xterm and full dialogs in jsdom; on a loaded
    // 2-core machine one such test can pass 5 s while being correct. A hang still fails.
    testTimeout: 30000,
  },
});

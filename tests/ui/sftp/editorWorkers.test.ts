import { describe, expect, it, vi } from 'vitest';

// Each worker module stands for one worker script of the build; the test sees which is made.
const made: string[] = [];
const workerModule = (name: string) => ({
  default: class {
    constructor() {
      made.push(name);
    }
  },
});
vi.mock('monaco-editor', () => ({}));
vi.mock('monaco-editor/esm/vs/editor/editor.worker.js?worker', () => workerModule('editor'));
vi.mock('monaco-editor/esm/vs/language/json/json.worker.js?worker', () => workerModule('json'));
vi.mock('monaco-editor/esm/vs/language/css/css.worker.js?worker', () => workerModule('css'));
vi.mock('monaco-editor/esm/vs/language/html/html.worker.js?worker', () => workerModule('html'));
vi.mock('monaco-editor/esm/vs/language/typescript/ts.worker.js?worker', () => workerModule('ts'));

await import('../../../ui/sftp/editor/monacoSetup');

describe('Monaco workers by language label', () => {
  it.each([
    ['json', 'json'],
    ['css', 'css'],
    ['scss', 'css'],
    ['less', 'css'],
    ['html', 'html'],
    ['handlebars', 'html'],
    ['razor', 'html'],
    ['typescript', 'ts'],
    ['javascript', 'ts'],
    ['yaml', 'editor'],
    ['editorWorkerService', 'editor'],
  ])('%s runs in the %s worker', (label, worker) => {
    made.length = 0;
    self.MonacoEnvironment!.getWorker!('workerMain.js', label);
    expect(made).toEqual([worker]);
  });
});

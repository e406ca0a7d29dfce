// Monaco as compiled into the UI, with its language workers. Imported only through a dynamic
// import, so the first screen never loads it. The workers are module scripts of the build
// served from the app's own scheme: the page policy allows no blob worker, CDN or inline code.
import * as monaco from 'monaco-editor';
import EditorWorker from 'monaco-editor/esm/vs/editor/editor.worker.js?worker';
import JsonWorker from 'monaco-editor/esm/vs/language/json/json.worker.js?worker';
import CssWorker from 'monaco-editor/esm/vs/language/css/css.worker.js?worker';
import HtmlWorker from 'monaco-editor/esm/vs/language/html/html.worker.js?worker';
import TsWorker from 'monaco-editor/esm/vs/language/typescript/ts.worker.js?worker';

export function workerForLabel(label: string): Worker {
  switch (label) {
    case 'json':
      return new JsonWorker();
    case 'css':
    case 'scss':
    case 'less':
      return new CssWorker();
    case 'html':
    case 'handlebars':
    case 'razor':
      return new HtmlWorker();
    case 'typescript':
    case 'javascript':
      return new TsWorker();
    default:
      return new EditorWorker();
  }
}

// Without getWorker Monaco would build its workers from blob URLs, which the policy refuses.
self.MonacoEnvironment = { getWorker: (_moduleId: string, label: string) => workerForLabel(label) };

export { monaco };

// The Monaco widget of the remote file editor. Loaded through React.lazy, so Monaco and its
// workers reach the page only when a file is opened.
import { useEffect, useRef } from 'react';
import { monaco } from './monacoSetup';
import { keepHiddenFindWidgetOutOfTabOrder } from './findWidgetTabOrder';

// The editor's theme labels by Monaco's own names ("vs" is its light theme).
const MONACO_THEMES: Record<string, string> = { light: 'vs', 'vs-dark': 'vs-dark' };
const monacoTheme = (theme: string) => MONACO_THEMES[theme] ?? 'vs-dark';

export interface CodeEditorProps {
  value: string;
  language: string;
  theme: string;
  onChange: (text: string) => void;
}

export default function CodeEditor({ value, language, theme, onChange }: CodeEditorProps) {
  const hostRef = useRef<HTMLDivElement>(null);
  const editorRef = useRef<monaco.editor.IStandaloneCodeEditor | null>(null);
  const onChangeRef = useRef(onChange);
  onChangeRef.current = onChange;

  useEffect(() => {
    const host = hostRef.current!;
    const editor = monaco.editor.create(host, {
      value,
      language,
      theme: monacoTheme(theme),
      minimap: { enabled: false },
      fontSize: 14,
      wordWrap: 'on',
      scrollBeyondLastLine: false,
      padding: { top: 8 },
      automaticLayout: true,
      // Monaco would open a Ctrl+clicked URL with window.open, which the shell sends straight to
      // the browser, past the confirmation every other link of the app goes through.
      links: false,
    });
    editorRef.current = editor;
    const changes = editor.onDidChangeModelContent(() => onChangeRef.current(editor.getValue() ?? ''));
    const stopTabOrder = keepHiddenFindWidgetOutOfTabOrder(host);
    editor.focus();
    return () => {
      stopTabOrder();
      changes.dispose();
      editor.getModel()?.dispose();
      editor.dispose();
      editorRef.current = null;
    };
    // The widget is made once; later prop changes are applied by the effects below.
  }, []);

  useEffect(() => {
    const editor = editorRef.current;
    // Only a text from outside (a load) replaces the model; echoing our own edits back would
    // reset the cursor and the undo history.
    if (editor && editor.getValue() !== value) editor.setValue(value);
  }, [value]);

  useEffect(() => {
    const model = editorRef.current?.getModel();
    if (model) monaco.editor.setModelLanguage(model, language);
  }, [language]);

  useEffect(() => {
    monaco.editor.setTheme(monacoTheme(theme));
  }, [theme]);

  return <div ref={hostRef} className="remote-editor-code" data-language={language} />;
}

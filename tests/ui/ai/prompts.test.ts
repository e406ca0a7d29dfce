import { describe, expect, it } from 'vitest';
import {
  buildPrompt,
  COMMAND_EXPLANATION_TEMPLATE,
  COMMAND_GENERATION_TEMPLATE,
  ERROR_ANALYSIS_TEMPLATE,
  explainPrompt,
  fillTemplate,
} from '../../../ui/ai/prompts';

const generate = (text: string) => COMMAND_GENERATION_TEMPLATE.replace('{command_description}', () => text);
const explain = (text: string) => COMMAND_EXPLANATION_TEMPLATE.replace('{command}', () => text);

describe('prompt modes', () => {
  it.each([
    ['plain question', 'how do I list ports?', 'how do I list ports?', 'how do I list ports?'],
    ['a lone hash sign', '#', '#', '#'],
    ['a hash sign and blanks', '#   ', '#   ', '#   '],
    ['a hash sign and a description', '#  find big files ', 'Generate command: find big files', generate('find big files')],
    ['explain: with a command', 'explain: tar -xzf a.tgz', 'Explain: tar -xzf a.tgz', explain('tar -xzf a.tgz')],
    ['EXPLAIN: in capitals', 'EXPLAIN:ls -la', 'Explain: ls -la', explain('ls -la')],
    ['explain: alone', 'explain:', 'explain:', 'explain:'],
    ['explain: and blanks', 'Explain:   ', 'Explain:   ', 'Explain:   '],
    ['"explain" without the colon', 'explain ls', 'explain ls', 'explain ls'],
    ['a hash sign later in the text', 'what does # mean', 'what does # mean', 'what does # mean'],
  ])('%s', (_name, input, shown, prompt) => {
    expect(buildPrompt(input)).toEqual({ shown, prompt });
  });

  it('inserts dollar signs and ampersands literally', () => {
    const description = 'print $HOME and $& and $1 then $$ &';
    const { prompt } = buildPrompt(`# ${description}`);
    expect(prompt.endsWith(`User wants to: ${description}`)).toBe(true);
    expect(explainPrompt('cost: $& $` $\'')).toContain("```\ncost: $& $` $'\n```");
  });

  it('replaces only the first placeholder', () => {
    expect(fillTemplate('{x} and {x}', '{x}', 'a')).toBe('a and {x}');
  });
});

describe('templates', () => {
  it.each([
    ['command generation', COMMAND_GENERATION_TEMPLATE, 7, 'User wants to: {command_description}'],
    ['error analysis', ERROR_ANALYSIS_TEMPLATE, 10, '```'],
    ['command explanation', COMMAND_EXPLANATION_TEMPLATE, 12, '```'],
  ])('%s has its lines, one empty, and no final line feed', (_name, template, lines, last) => {
    const rows = template.split('\n');
    expect(rows).toHaveLength(lines);
    expect(rows.filter((row) => row === '')).toHaveLength(1);
    expect(rows.at(-1)).toBe(last);
  });

  it('the error-analysis prompt fences the selected text', () => {
    expect(explainPrompt('E: Unable to locate package foo').split('\n').slice(-4)).toEqual([
      'Terminal output:',
      '```',
      'E: Unable to locate package foo',
      '```',
    ]);
  });

  it('the command-generation template asks for a fenced bash block', () => {
    expect(COMMAND_GENERATION_TEMPLATE.split('\n')[0]).toBe(
      'You are a Linux/Unix command expert. The user described what they want to do in plain English. Return ONLY the exact shell command inside a fenced code block (```bash ... ```). Do not include any explanation unless the user explicitly asks for one. Rules:',
    );
  });
});

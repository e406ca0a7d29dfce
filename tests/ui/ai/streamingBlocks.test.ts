import { describe, expect, it } from 'vitest';
import { splitStreamingMarkdown } from '../../../ui/ai/streamingBlocks';

describe('finished blocks of a streaming answer', () => {
  it.each([
    ['one unfinished paragraph', 'Use ss', [], 'Use ss'],
    ['lines without a blank one between', 'a\nb\n', [], 'a\nb\n'],
    ['a blank line ends a block', 'a\n\nb', ['a\n\n'], 'b'],
    ['blank lines with blanks in them count', 'a\n  \t\nb', ['a\n  \t\n'], 'b'],
    ['runs of blank lines make no empty blocks', '\n\na\n\n\n\nb\n\n', ['a\n\n', 'b\n\n'], ''],
    ['a blank line inside a fence does not end it', '```\nx\n\ny\n```\n\nz', ['```\nx\n\ny\n```\n\n'], 'z'],
    ['an open fence keeps everything in the tail', 'p\n\n```bash\nls\n\n', ['p\n\n'], '```bash\nls\n\n'],
    ['a fence with a language is no closing fence', '```\na\n```bash\n\nb', [], '```\na\n```bash\n\nb'],
    ['a tilde fence closes only with tildes, as long or longer', '~~~~\n```\n\n~~~\n\n~~~~~\n\nc', ['~~~~\n```\n\n~~~\n\n~~~~~\n\n'], 'c'],
    ['four blanks before backticks make no fence', 'a\n    ```\n\nb', ['a\n    ```\n\n'], 'b'],
    ['a closing fence may carry trailing blanks', '```\nx\n```  \n\ny', ['```\nx\n```  \n\n'], 'y'],
  ])('%s', (_name, text, stable, tail) => {
    expect(splitStreamingMarkdown(text)).toEqual({ stable, tail });
  });

  it('loses nothing but blank-line runs: the blocks and the tail give the text back', () => {
    const text = 'Intro **bold**\n\n- one\n- two\n\n```sh\necho a\n\necho b\n```\n\n| a | b |\n|---|---|\n| 1 | 2 |\n\nlast li';
    for (let end = 0; end <= text.length; end++) {
      const { stable, tail } = splitStreamingMarkdown(text.slice(0, end));
      expect(stable.join('') + tail).toBe(text.slice(0, end));
    }
  });
});

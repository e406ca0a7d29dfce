import { fireEvent, render, screen, within } from '@testing-library/react';
import { describe, expect, it, vi } from 'vitest';
import { AiMessageBubble } from '../../../ui/ai/AiMessageBubble';

const TAB = 't1';
const answer = (content: string, streaming = false) =>
  render(<AiMessageBubble role="assistant" content={content} tabId={TAB} streaming={streaming} />).container;

const codeBlocks = (root: HTMLElement) =>
  [...root.querySelectorAll('.ai-code-block')].map((block) => [
    block.querySelector('.ai-code-block-lang')!.textContent,
    block.querySelector('pre code')!.textContent,
  ]);

describe('AiMessageBubble', () => {
  it.each([
    ['user', 'line one\nline two'],
    ['error', 'Invalid API key. Please check your key and try again.'],
    ['system', '**not markdown**'],
  ] as const)('shows %s text as it stands, line breaks kept', (role, content) => {
    const { container } = render(<AiMessageBubble role={role} content={content} tabId={TAB} />);
    const bubble = container.firstElementChild!;
    expect(bubble).toHaveClass('ai-bubble', `ai-bubble--${role}`);
    expect(bubble.querySelector('.ai-bubble-text')!.textContent).toBe(content);
    expect(bubble.querySelector('strong')).toBeNull();
  });

  it('renders an answer as GitHub-flavoured Markdown', () => {
    const root = answer('**bold** and ~~gone~~\n\n| a | b |\n|---|---|\n| 1 | 2 |\n\n- [x] done');
    expect(root.querySelector('strong')).toHaveTextContent('bold');
    expect(root.querySelector('del')).toHaveTextContent('gone');
    expect(within(root).getAllByRole('cell').map((c) => c.textContent)).toEqual(['1', '2']);
    expect(root.querySelector('input[type="checkbox"]')).toBeChecked();
  });

  it('turns fenced code into code blocks and keeps short code inline', () => {
    const root = answer(
      'Run `ls -la` first.\n\n```bash\nsudo apt update\n```\n\n```\necho one\necho two\n```\n\n```text\nplain\n```',
    );
    expect(codeBlocks(root)).toEqual([
      ['bash', 'sudo apt update'],
      ['', 'echo one\necho two'],
      ['text', 'plain'],
    ]);
    const inline = root.querySelectorAll('code.ai-inline-code');
    expect([...inline].map((c) => c.textContent)).toEqual(['ls -la']);
    // the fence's pre shows only its block
    expect(root.querySelectorAll('.ai-markdown > pre')).toHaveLength(0);
  });

  it('a fenced block without a language and without a line break inside stays a block', () => {
    // the fence's code always ends in a line feed, so it is never inline
    expect(codeBlocks(answer('```\nuptime\n```'))).toEqual([['', 'uptime']]);
  });

  it('drops raw HTML instead of rendering it', () => {
    const root = answer('before <img src="x" onerror="window.__hit=1"> <script>window.__hit=2</script> after');
    expect(root.querySelector('img, script')).toBeNull();
    expect((window as { __hit?: number }).__hit).toBeUndefined();
  });

  it('a streaming answer shows the same Markdown as the finished one', () => {
    const content =
      'Intro with `code` and a [link](https://example.com/).\n\n- one\n- two\n\n```sh\necho a\n\necho b\n```\n\n| a | b |\n|---|---|\n| 1 | 2 |\n\nLast line';
    // the line feeds that the renderer puts between block elements show nothing
    const html = (streaming: boolean) => answer(content, streaming).querySelector('.ai-markdown')!.innerHTML.replace(/>\n</g, '><');
    expect(html(true)).toBe(html(false));
  });

  it('marks the streaming bubble and stamps a message with its time', () => {
    const root = answer('partial', true);
    expect(root.firstElementChild).toHaveClass('ai-bubble--streaming');
    const stamped = render(<AiMessageBubble role="user" content="q" timestamp={Date.UTC(2026, 0, 1, 12, 0)} tabId={TAB} />);
    expect(stamped.container.querySelector('time.ai-bubble-timestamp')).toHaveAttribute(
      'dateTime',
      '2026-01-01T12:00:00.000Z',
    );
  });
});

describe('links in answers', () => {
  it('show their URL and open in the browser only after the confirmation', () => {
    const open = vi.spyOn(window, 'open').mockImplementation(() => null);
    const root = answer('See [the docs](https://docs.example.org:8443/guide?x=1).');
    expect(root.querySelector('a')).toBeNull();
    expect(root).toHaveTextContent('the docs (https://docs.example.org:8443/guide?x=1)');
    fireEvent.click(screen.getByRole('button', { name: 'the docs' }));
    const dialog = screen.getByRole('dialog', { name: 'Open URL in browser?' });
    expect(dialog.querySelector('.link-dialog__host')).toHaveTextContent('docs.example.org:8443');
    expect(open).not.toHaveBeenCalled();

    fireEvent.click(within(dialog).getByRole('button', { name: 'Cancel' }));
    expect(open).not.toHaveBeenCalled();
    fireEvent.click(screen.getByRole('button', { name: 'the docs' }));
    fireEvent.click(screen.getByRole('button', { name: 'Open' }));
    expect(open).toHaveBeenCalledExactlyOnceWith('https://docs.example.org:8443/guide?x=1', '_blank');
    expect(screen.queryByRole('dialog')).toBeNull();
  });

  it('an autolinked URL is shown once', () => {
    const root = answer('Go to https://example.com/a now');
    expect(root).toHaveTextContent('Go to https://example.com/a now');
    expect(screen.getByRole('button', { name: 'https://example.com/a' })).toBeInTheDocument();
  });

  it.each([
    ['a javascript link', '[click](javascript:alert(1))', 'click'],
    ['a file link', '[passwd](file:///etc/passwd)', 'passwd'],
    ['a mail link', '[write](mailto:a@example.com)', 'write (mailto:a@example.com)'],
    ['a link with a user name', '[admin](https://root@example.com/)', 'admin (https://root@example.com/)'],
  ])('%s cannot be opened', (_name, markdown, text) => {
    const root = answer(markdown);
    expect(root.querySelector('a, button')).toBeNull();
    expect(root.querySelector('.ai-markdown')!.textContent).toBe(text);
  });
});

import { act, fireEvent, render, screen, within } from '@testing-library/react';
import { useEffect, useState } from 'react';
import { beforeEach, describe, expect, it, vi } from 'vitest';

vi.mock('../../../ui/app/shell', () => ({ invoke: vi.fn(), listen: vi.fn() }));

const mounts: string[] = [];
vi.mock('../../../ui/app/slots', async (importOriginal) => {
  const original = await importOriginal<typeof import('../../../ui/app/slots')>();
  const stateful = (tool: string) =>
    function Panel({ tabId }: { tabId: string }) {
      const [count, setCount] = useState(0);
      mounts.push(`${tool}:${tabId}`);
      return (
        <button type="button" onClick={() => setCount(count + 1)}>
          {`${tool} ${tabId} ${count}`}
        </button>
      );
    };
  return {
    ...original,
    SftpPanelSlot: stateful('files'),
    AiChatPanelSlot: function AiPanel({ tabId }: { tabId: string }) {
      const [asked, setAsked] = useState<string[]>([]);
      mounts.push(`ai:${tabId}`);
      useEffect(
        () => onTabEvent('tarnowick:explain-with-ai', tabId, (detail) => setAsked((seen) => [...seen, detail.selectedText])),
        [tabId],
      );
      return <span>{`ai ${tabId} ${asked.join('|')}`}</span>;
    },
    CrontabPanelSlot: stateful('cron'),
  };
});

import { RightPanel } from '../../../ui/app/RightPanel';
import { onTabEvent } from '../../../ui/app/windowEvents';

beforeEach(() => {
  mounts.length = 0;
});

const toolButton = (panel: HTMLElement, label: string) => within(panel).getByRole('tab', { name: label });

describe('RightPanel', () => {
  it('shows the five tools in order with Files selected and only Files mounted', () => {
    render(<RightPanel tabId="t1" />);
    const tabs = screen.getAllByRole('tab');
    expect(tabs.map((t) => [t.textContent, t.getAttribute('title')])).toEqual([
      ['Files', 'Files'],
      ['AI', 'AI Assistant'],
      ['Commands', 'Saved Commands'],
      ['Cron', 'Cron Jobs'],
      ['Processes', 'Processes'],
    ]);
    expect(tabs[0]).toHaveClass('right-panel-tab', 'right-panel-tab--active');
    expect(screen.getByText('files t1 0')).toBeVisible();
    expect(mounts).toEqual(['files:t1']);
  });

  it('mounts a tool on its first visit and keeps its state while hidden', () => {
    const { container } = render(<RightPanel tabId="t1" />);
    fireEvent.click(toolButton(container, 'Cron'));
    fireEvent.click(screen.getByText('cron t1 0'));
    expect(screen.getByText('cron t1 1')).toBeVisible();
    fireEvent.click(toolButton(container, 'Files'));
    expect(screen.getByText('cron t1 1')).not.toBeVisible();
    expect(screen.getByText('files t1 0')).toBeVisible();
    fireEvent.click(toolButton(container, 'Cron'));
    expect(screen.getByText('cron t1 1')).toBeVisible();
    expect(toolButton(container, 'Cron')).toHaveClass('right-panel-tab--active');
  });

  it('an explain request selects the AI tool of its own tab only', () => {
    render(
      <>
        <div data-testid="a">
          <RightPanel tabId="a" />
        </div>
        <div data-testid="b">
          <RightPanel tabId="b" />
        </div>
      </>,
    );
    act(() => {
      window.dispatchEvent(
        new CustomEvent('tarnowick:explain-with-ai', { detail: { tabId: 'a', selectedText: 'ls' } }),
      );
    });
    expect(toolButton(screen.getByTestId('a'), 'AI')).toHaveAttribute('aria-selected', 'true');
    expect(screen.getByText('ai a ls')).toBeVisible();
    expect(toolButton(screen.getByTestId('b'), 'Files')).toHaveAttribute('aria-selected', 'true');
    expect(mounts).not.toContain('ai:b');
  });

  it('the explain request that first mounts the AI tool reaches it once, and later ones as they come', () => {
    render(<RightPanel tabId="a" />);
    const explain = (selectedText: string) =>
      act(() => {
        window.dispatchEvent(new CustomEvent('tarnowick:explain-with-ai', { detail: { tabId: 'a', selectedText } }));
      });
    explain('first');
    expect(screen.getByText('ai a first')).toBeVisible();
    fireEvent.click(toolButton(document.body, 'Files'));
    explain('second');
    expect(screen.getByText('ai a first|second')).toBeVisible();
  });

  it('the hide button asks the shell to collapse the panel', () => {
    const seen = vi.fn();
    window.addEventListener('tarnowick:toggle-right-panel', seen);
    render(<RightPanel tabId="t1" />);
    const hide = screen.getByRole('button', { name: 'Collapse panel' });
    expect(hide).toHaveAttribute('title', 'Hide panel');
    fireEvent.click(hide);
    expect(seen).toHaveBeenCalledTimes(1);
    window.removeEventListener('tarnowick:toggle-right-panel', seen);
  });
});

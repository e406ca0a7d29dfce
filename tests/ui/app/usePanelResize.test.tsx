import { act, fireEvent, render, renderHook, screen } from '@testing-library/react';
import { beforeEach, describe, expect, it } from 'vitest';
import { ResizeHandle } from '../../../ui/app/ResizeHandle';
import { usePanelResize } from '../../../ui/app/usePanelResize';
import type { PanelSide } from '../../../ui/app/usePanelResize';

const KEY = 'tarnowick-sidebar-width';
const sidebar = () => renderHook(() => usePanelResize(260, 180, 450, KEY, 'left'));

beforeEach(() => localStorage.clear());

describe('usePanelResize initial state', () => {
  it.each([
    [null, 260],
    ['1000', 450],
    ['50', 180],
    ['300', 300],
    ['abc', 260],
    ['', 260],
    ['301.7', 301],
  ])('stored width %j opens at %d', (stored, width) => {
    if (stored !== null) localStorage.setItem(KEY, stored);
    expect(sidebar().result.current.width).toBe(width);
  });

  it.each([
    [null, false],
    ['true', true],
    ['false', false],
    ['yes', false],
  ])('stored collapsed %j gives %s', (stored, collapsed) => {
    if (stored !== null) localStorage.setItem(`${KEY}-collapsed`, stored);
    expect(sidebar().result.current.collapsed).toBe(collapsed);
  });
});

describe('usePanelResize changes', () => {
  it('toggling keeps the width and both are written back', () => {
    localStorage.setItem(KEY, '300');
    const { result } = sidebar();
    act(() => result.current.toggleCollapse());
    expect(result.current).toMatchObject({ collapsed: true, width: 300 });
    expect(localStorage.getItem(`${KEY}-collapsed`)).toBe('true');
    act(() => result.current.toggleCollapse());
    expect(localStorage.getItem(`${KEY}-collapsed`)).toBe('false');
    expect(localStorage.getItem(KEY)).toBe('300');
  });

  it.each([
    ['left', 40, 300],
    ['left', -500, 180],
    ['left', 900, 450],
    ['right', -40, 300],
    ['right', 40, 220],
  ] as const)('a %s panel dragged by %d px is %d wide', (side: PanelSide, dx, width) => {
    const { result } = renderHook(() => usePanelResize(260, 180, 450, 'k', side));
    act(() => result.current.onMouseDown({ preventDefault() {}, clientX: 500 } as never));
    expect(document.body.style.cursor).toBe('col-resize');
    expect(document.body.style.userSelect).toBe('none');
    act(() => {
      document.dispatchEvent(new MouseEvent('mousemove', { clientX: 500 + dx }));
    });
    expect(result.current.width).toBe(width);
    act(() => {
      document.dispatchEvent(new MouseEvent('mouseup'));
    });
    expect(document.body.style.cursor).toBe('');
    expect(document.body.style.userSelect).toBe('');
    act(() => {
      document.dispatchEvent(new MouseEvent('mousemove', { clientX: 0 }));
    });
    expect(result.current.width).toBe(width);
    expect(localStorage.getItem('k')).toBe(String(width));
  });

  it('double-click restores the default width', () => {
    localStorage.setItem(KEY, '400');
    const { result } = sidebar();
    act(() => result.current.onDoubleClick());
    expect(result.current.width).toBe(260);
    expect(localStorage.getItem(KEY)).toBe('260');
  });
});

function Harness({ side }: { side: PanelSide }) {
  const panel = usePanelResize(320, 200, 600, 'tarnowick-sftp-width', side);
  return (
    <>
      <ResizeHandle
        panel={panel}
        side={side}
        expandTitle="Expand"
        resizeTitle="Drag"
        showTitle="Show"
        hideTitle="Hide"
      />
      <output>{`${panel.width}/${panel.collapsed}`}</output>
    </>
  );
}

describe('ResizeHandle', () => {
  it.each([
    ['left', '«', '»'],
    ['right', '»', '«'],
  ] as const)('on the %s side toggles with its button, glyphs %s and %s', (side, expandedGlyph, collapsedGlyph) => {
    render(<Harness side={side} />);
    const hide = screen.getByRole('button', { name: 'Hide' });
    expect(hide).toHaveTextContent(expandedGlyph);
    expect(hide).toHaveAttribute('aria-expanded', 'true');
    expect(hide.parentElement).toHaveClass('resize-handle');
    expect(hide.parentElement).toHaveAttribute('title', 'Drag');
    fireEvent.click(hide);
    const show = screen.getByRole('button', { name: 'Show' });
    expect(show).toHaveTextContent(collapsedGlyph);
    expect(show).toHaveAttribute('aria-expanded', 'false');
    expect(show.parentElement).toHaveClass('resize-handle', 'resize-handle--collapsed');
    expect(show.parentElement).toHaveAttribute('title', 'Expand');
    expect(screen.getByRole('status')).toHaveTextContent('320/true');
  });

  it('a click anywhere on the collapsed strip expands the panel', () => {
    localStorage.setItem('tarnowick-sftp-width-collapsed', 'true');
    render(<Harness side="right" />);
    fireEvent.click(document.querySelector('.resize-handle--collapsed')!);
    expect(screen.getByRole('status')).toHaveTextContent('320/false');
  });

  it('the button does not start a drag or reset the width', () => {
    localStorage.setItem('tarnowick-sftp-width', '500');
    render(<Harness side="right" />);
    const hide = screen.getByRole('button', { name: 'Hide' });
    fireEvent.mouseDown(hide, { clientX: 100 });
    expect(document.body.style.cursor).toBe('');
    fireEvent.doubleClick(hide);
    expect(screen.getByRole('status')).toHaveTextContent('500/');
  });

  it('the strip resets the width on double-click', () => {
    localStorage.setItem('tarnowick-sftp-width', '500');
    render(<Harness side="right" />);
    fireEvent.doubleClick(document.querySelector('.resize-handle')!);
    expect(screen.getByRole('status')).toHaveTextContent('320/false');
  });
});

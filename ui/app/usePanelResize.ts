import { useCallback, useEffect, useRef, useState } from 'react';
import type { MouseEvent as ReactMouseEvent } from 'react';
import { readStorage, writeStorage } from './stores/storage';

export type PanelSide = 'left' | 'right';

export interface PanelResize {
  width: number;
  collapsed: boolean;
  toggleCollapse: () => void;
  onMouseDown: (event: ReactMouseEvent) => void;
  onDoubleClick: () => void;
}

const clamp = (value: number, min: number, max: number) => Math.min(max, Math.max(min, value));

export function initialWidth(stored: string | null, defaultWidth: number, min: number, max: number): number {
  if (stored === null) return defaultWidth;
  const parsed = Number.parseInt(stored, 10);
  return Number.isNaN(parsed) ? defaultWidth : clamp(parsed, min, max);
}

export function usePanelResize(
  defaultWidth: number,
  min: number,
  max: number,
  storageKey: string,
  side: PanelSide,
): PanelResize {
  const collapsedKey = `${storageKey}-collapsed`;
  const [width, setWidth] = useState(() => initialWidth(readStorage(storageKey), defaultWidth, min, max));
  const [collapsed, setCollapsed] = useState(() => readStorage(collapsedKey) === 'true');
  const endDrag = useRef<(() => void) | null>(null);

  useEffect(() => writeStorage(storageKey, String(width)), [storageKey, width]);
  useEffect(() => writeStorage(collapsedKey, collapsed ? 'true' : 'false'), [collapsedKey, collapsed]);
  useEffect(() => () => endDrag.current?.(), []);

  const onMouseDown = useCallback(
    (event: ReactMouseEvent) => {
      event.preventDefault();
      endDrag.current?.();
      const startX = event.clientX;
      const startWidth = width;
      const body = document.body.style;
      const saved = { cursor: body.cursor, userSelect: body.userSelect };
      body.cursor = 'col-resize';
      body.userSelect = 'none';

      const onMove = (move: MouseEvent) => {
        const delta = move.clientX - startX;
        setWidth(clamp(startWidth + (side === 'left' ? delta : -delta), min, max));
      };
      const onUp = () => {
        document.removeEventListener('mousemove', onMove);
        document.removeEventListener('mouseup', onUp);
        body.cursor = saved.cursor;
        body.userSelect = saved.userSelect;
        endDrag.current = null;
      };
      document.addEventListener('mousemove', onMove);
      document.addEventListener('mouseup', onUp);
      endDrag.current = onUp;
    },
    [width, side, min, max],
  );

  const onDoubleClick = useCallback(() => setWidth(defaultWidth), [defaultWidth]);
  const toggleCollapse = useCallback(() => setCollapsed((value) => !value), []);

  return { width, collapsed, toggleCollapse, onMouseDown, onDoubleClick };
}

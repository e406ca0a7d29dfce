import { useEffect, useMemo, useRef, useState } from 'react';
import type { ImportCandidate } from '../app/backendTypes';
import { FolderIcon } from './icons';
import { folderLabel, resizedWidth, type ColumnWidths, type PreviewRow } from './importRules';

// Every row has this height, so the rows in view follow from the scroll offset alone and a
// preview of many thousand sessions renders only the few dozen the frame shows.
export const ROW_HEIGHT_PX = 30;
const FRAME_MAX_HEIGHT_PX = 360;
const OVERSCAN_ROWS = 8;

const COLUMNS: { key: keyof ColumnWidths; label: string }[] = [
  { key: 'name', label: 'NAME' },
  { key: 'host', label: 'HOST' },
  { key: 'port', label: 'PORT' },
  { key: 'user', label: 'USER' },
  { key: 'auth', label: 'AUTH' },
  { key: 'folder', label: 'FOLDER' },
];

export interface CandidateTableProps {
  candidates: readonly ImportCandidate[];
  rows: readonly PreviewRow[];
  widths: ColumnWidths;
  onResize: (key: keyof ColumnWidths, width: number) => void;
  onToggle: (index: number) => void;
}

export function CandidateTable({ candidates, rows, widths, onResize, onToggle }: CandidateTableProps) {
  const frameRef = useRef<HTMLDivElement>(null);
  const [scrollTop, setScrollTop] = useState(0);
  const [viewHeight, setViewHeight] = useState(FRAME_MAX_HEIGHT_PX);

  useEffect(() => {
    const frame = frameRef.current;
    if (!frame || typeof ResizeObserver === 'undefined') return;
    const observer = new ResizeObserver(() => setViewHeight(frame.clientHeight || FRAME_MAX_HEIGHT_PX));
    observer.observe(frame);
    return () => observer.disconnect();
  }, []);

  const first = Math.max(0, Math.floor(scrollTop / ROW_HEIGHT_PX) - OVERSCAN_ROWS);
  const last = Math.min(rows.length, Math.ceil((scrollTop + viewHeight) / ROW_HEIGHT_PX) + OVERSCAN_ROWS);
  const tableWidth = useMemo(() => 36 + COLUMNS.reduce((sum, c) => sum + widths[c.key], 0), [widths]);

  const startResize = (key: keyof ColumnWidths, startX: number) => {
    const startWidth = widths[key];
    const body = document.body.style;
    const saved = { cursor: body.cursor, userSelect: body.userSelect };
    body.cursor = 'col-resize';
    body.userSelect = 'none';
    const move = (event: MouseEvent) => onResize(key, resizedWidth(startWidth, startX, event.clientX));
    const up = () => {
      document.removeEventListener('mousemove', move);
      document.removeEventListener('mouseup', up);
      body.cursor = saved.cursor;
      body.userSelect = saved.userSelect;
    };
    document.addEventListener('mousemove', move);
    document.addEventListener('mouseup', up);
  };

  return (
    <div
      ref={frameRef}
      className="import-table-frame"
      style={{ maxHeight: FRAME_MAX_HEIGHT_PX }}
      onScroll={(event) => setScrollTop(event.currentTarget.scrollTop)}
    >
      <table className="import-table" style={{ width: tableWidth }}>
        <colgroup>
          <col style={{ width: 36 }} />
          {COLUMNS.map((c) => (
            <col key={c.key} style={{ width: widths[c.key] }} />
          ))}
        </colgroup>
        <thead>
          <tr>
            <th aria-label="Selected" />
            {COLUMNS.map((c) => (
              <th key={c.key}>
                {c.label}
                <span
                  className="import-col-resize"
                  data-testid={`resize-${c.key}`}
                  onMouseDown={(event) => {
                    event.preventDefault();
                    startResize(c.key, event.clientX);
                  }}
                />
              </th>
            ))}
          </tr>
        </thead>
        <tbody>
          {first > 0 && <tr aria-hidden="true" style={{ height: first * ROW_HEIGHT_PX }} />}
          {rows.slice(first, last).map((row) =>
            row.kind === 'group' ? (
              <tr key={`group:${row.label}`} className="import-group-row" style={{ height: ROW_HEIGHT_PX }}>
                <td colSpan={7}>
                  <span className="import-group-label">
                    <FolderIcon size={12} /> {row.label}
                  </span>
                </td>
              </tr>
            ) : (
              <CandidateRow key={candidates[row.index].temp_id} candidate={candidates[row.index]} index={row.index} onToggle={onToggle} />
            ),
          )}
          {last < rows.length && <tr aria-hidden="true" style={{ height: (rows.length - last) * ROW_HEIGHT_PX }} />}
        </tbody>
      </table>
    </div>
  );
}

function CandidateRow({
  candidate: c,
  index,
  onToggle,
}: {
  candidate: ImportCandidate;
  index: number;
  onToggle: (index: number) => void;
}) {
  const folder = folderLabel(c);
  return (
    <tr
      className={`import-row${c.is_duplicate ? ' import-row--duplicate' : ''}`}
      data-testid={`candidate-${c.temp_id}`}
      style={{ height: ROW_HEIGHT_PX }}
    >
      <td>
        <input type="checkbox" aria-label={`Import ${c.name}`} checked={c.selected} onChange={() => onToggle(index)} />
      </td>
      <td title={c.name}>
        <span className="import-cell-text">{c.name}</span>
        {c.is_duplicate && <span className="import-badge import-badge--duplicate">Duplicate</span>}
      </td>
      <td className="import-mono" title={c.host}>
        {c.host}
      </td>
      <td className="import-mono">{c.port}</td>
      <td className="import-mono" title={c.username}>
        {c.username}
      </td>
      <td>
        <span className={`import-badge${c.auth_type === 'key' ? ' import-badge--key' : ''}`}>
          {c.auth_type === 'key' ? 'Key' : 'Password'}
        </span>
      </td>
      <td title={folder || '—'}>{folder || '—'}</td>
    </tr>
  );
}

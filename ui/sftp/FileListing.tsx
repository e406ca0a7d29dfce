// The rows or tiles of one folder. Only the rows in view (and a few around them) are in the
// document, so a folder of many thousand entries lists and scrolls without stalling the window.
import { forwardRef, useEffect, useImperativeHandle, useLayoutEffect, useRef, useState } from 'react';
import type { KeyboardEvent, MouseEvent, ReactNode } from 'react';
import type { RemoteFileEntry } from '../app/backendTypes';
import { entryDetail, formatSize } from './listingRules';
import type { ViewMode } from './sftpState';
import { DeleteIcon, DownloadIcon, FileIcon, FolderIcon, RenameIcon } from './icons';

export const ROW_HEIGHT = 44;
export const TILE_WIDTH = 88;
export const TILE_HEIGHT = 96;
const TILE_GAP = 8;
const GRID_PADDING = 8;
// Rows drawn beyond each edge of the view, so a fast scroll rarely shows a blank band.
const OVERSCAN = 8;
// jsdom and a hidden panel measure 0; lay out as if the panel were of a usual size.
const FALLBACK_HEIGHT = 600;
const FALLBACK_WIDTH = 320;

export interface FileListingHandle {
  scrollToIndex(index: number): void;
  focus(): void;
}

export interface FileListingProps {
  entries: readonly RemoteFileEntry[];
  viewMode: ViewMode;
  selected: ReadonlySet<string>;
  cut: ReadonlySet<string>;
  ready: boolean;
  renamingPath: string | null;
  renameInput: ReactNode;
  /** Shown above the entries (the empty-folder or no-hits text, the new-folder row). */
  header?: ReactNode;
  className: string;
  /** The scroll position returns to the top when this changes (a new folder). */
  resetKey: string;
  onEntryClick(entry: RemoteFileEntry, event: MouseEvent): void;
  onEntryOpen(entry: RemoteFileEntry): void;
  onEntryMenu(entry: RemoteFileEntry | null, event: MouseEvent): void;
  onEmptyClick(): void;
  onKeyDown(event: KeyboardEvent<HTMLDivElement>): void;
  onRename(entry: RemoteFileEntry): void;
  onDownload(entry: RemoteFileEntry): void;
  onDelete(entry: RemoteFileEntry): void;
  dropHandlers: {
    onDragOver(event: React.DragEvent): void;
    onDragLeave(event: React.DragEvent): void;
    onDrop(event: React.DragEvent): void;
  };
  overlay?: ReactNode;
}

interface Layout {
  columns: number;
  rowHeight: number;
  total: number;
}

function layoutFor(viewMode: ViewMode, count: number, width: number): Layout {
  if (viewMode === 'list') return { columns: 1, rowHeight: ROW_HEIGHT, total: count * ROW_HEIGHT };
  const columns = Math.max(1, Math.floor((width - 2 * GRID_PADDING + TILE_GAP) / (TILE_WIDTH + TILE_GAP)));
  const rows = Math.ceil(count / columns);
  return { columns, rowHeight: TILE_HEIGHT + TILE_GAP, total: rows * (TILE_HEIGHT + TILE_GAP) + GRID_PADDING };
}

export const FileListing = forwardRef<FileListingHandle, FileListingProps>(function FileListing(props, ref) {
  const scroller = useRef<HTMLDivElement>(null);
  const body = useRef<HTMLDivElement>(null);
  const [scrollTop, setScrollTop] = useState(0);
  const [size, setSize] = useState({ width: FALLBACK_WIDTH, height: FALLBACK_HEIGHT });

  useLayoutEffect(() => {
    const element = scroller.current;
    if (!element) return undefined;
    const measure = () =>
      setSize({
        width: element.clientWidth || FALLBACK_WIDTH,
        height: element.clientHeight || FALLBACK_HEIGHT,
      });
    measure();
    if (typeof ResizeObserver === 'undefined') return undefined;
    const observer = new ResizeObserver(measure);
    observer.observe(element);
    return () => observer.disconnect();
  }, []);

  const { entries, viewMode } = props;
  const layout = layoutFor(viewMode, entries.length, size.width);

  // A new folder starts at its top.
  useEffect(() => {
    if (scroller.current) scroller.current.scrollTop = 0;
    setScrollTop(0);
  }, [props.resetKey]);

  useImperativeHandle(ref, () => ({
    focus: () => scroller.current?.focus(),
    scrollToIndex(index: number) {
      const element = scroller.current;
      if (!element) return;
      const offset = body.current?.offsetTop ?? 0;
      const top = offset + Math.floor(index / layout.columns) * layout.rowHeight;
      const bottom = top + layout.rowHeight;
      const height = element.clientHeight || FALLBACK_HEIGHT;
      if (top < element.scrollTop) element.scrollTop = top;
      else if (bottom > element.scrollTop + height) element.scrollTop = bottom - height;
      setScrollTop(element.scrollTop);
    },
  }));

  const offset = body.current?.offsetTop ?? 0;
  const visibleTop = Math.max(0, scrollTop - offset);
  const firstRow = Math.max(0, Math.floor(visibleTop / layout.rowHeight) - OVERSCAN);
  const lastRow = Math.ceil((visibleTop + size.height) / layout.rowHeight) + OVERSCAN;
  const first = firstRow * layout.columns;
  const last = Math.min(entries.length, (lastRow + 1) * layout.columns);

  const items: ReactNode[] = [];
  for (let index = first; index < last; index++) {
    const entry = entries[index];
    const row = Math.floor(index / layout.columns);
    const column = index % layout.columns;
    const style =
      viewMode === 'list'
        ? { top: row * ROW_HEIGHT, height: ROW_HEIGHT }
        : {
            top: GRID_PADDING + row * layout.rowHeight,
            left: GRID_PADDING + column * (TILE_WIDTH + TILE_GAP),
            width: TILE_WIDTH,
            height: TILE_HEIGHT,
          };
    items.push(
      <Entry
        key={entry.path}
        entry={entry}
        style={style}
        {...props}
      />,
    );
  }

  return (
    <div
      ref={scroller}
      className={props.className}
      role="listbox"
      aria-label="Files"
      aria-multiselectable="true"
      tabIndex={0}
      onScroll={(event) => setScrollTop(event.currentTarget.scrollTop)}
      onKeyDown={props.onKeyDown}
      onClick={(event) => {
        if (!(event.target as HTMLElement).closest('.sftp-entry')) props.onEmptyClick();
      }}
      onContextMenu={(event) => {
        if (!(event.target as HTMLElement).closest('.sftp-entry')) props.onEntryMenu(null, event);
      }}
      {...props.dropHandlers}
    >
      {props.header}
      <div ref={body} className={`sftp-entries sftp-entries--${viewMode}`} style={{ height: layout.total }}>
        {items}
      </div>
      {props.overlay}
    </div>
  );
});

interface EntryProps extends FileListingProps {
  entry: RemoteFileEntry;
  style: React.CSSProperties;
}

function Entry({ entry, style, viewMode, selected, cut, ready, renamingPath, renameInput, ...on }: EntryProps) {
  const isSelected = selected.has(entry.path);
  const isRenaming = renamingPath === entry.path;
  let className = `sftp-entry sftp-entry--${viewMode}`;
  if (isSelected) className += ' sftp-entry--selected';
  if (cut.has(entry.path)) className += ' sftp-entry--cut';
  const icon = entry.is_dir ? <FolderIcon size={viewMode === 'grid' ? 36 : 16} /> : <FileIcon size={viewMode === 'grid' ? 36 : 16} />;
  const events = {
    onClick: (event: MouseEvent) => on.onEntryClick(entry, event),
    onDoubleClick: () => {
      if (!isRenaming) on.onEntryOpen(entry);
    },
    onContextMenu: (event: MouseEvent) => {
      event.stopPropagation();
      if (isRenaming) {
        event.preventDefault();
        return;
      }
      on.onEntryMenu(entry, event);
    },
  };

  if (viewMode === 'grid') {
    return (
      <div className={className} style={style} role="option" aria-selected={isSelected} data-path={entry.path} {...events}>
        <span className={entry.is_dir ? 'sftp-entry-icon sftp-entry-icon--folder' : 'sftp-entry-icon'}>{icon}</span>
        {isRenaming ? renameInput : <span className="sftp-entry-name" title={entry.name}>{entry.name}</span>}
        <span className="sftp-entry-size">{entry.is_dir ? '' : formatSize(entry.size)}</span>
      </div>
    );
  }
  return (
    <div className={className} style={style} role="option" aria-selected={isSelected} data-path={entry.path} {...events}>
      <span className={entry.is_dir ? 'sftp-entry-icon sftp-entry-icon--folder' : 'sftp-entry-icon'}>{icon}</span>
      <div className="sftp-entry-text">
        {isRenaming ? renameInput : <span className="sftp-entry-name">{entry.name}</span>}
        <span className="sftp-entry-detail">{entryDetail(entry)}</span>
      </div>
      {!isRenaming && (
        <div className="sftp-row-actions">
          <button type="button" className="sftp-row-action" title="Rename" aria-label="Rename" disabled={!ready} onClick={stop(() => on.onRename(entry))}>
            <RenameIcon />
          </button>
          <button type="button" className="sftp-row-action" title="Download" aria-label="Download" disabled={!ready} onClick={stop(() => on.onDownload(entry))}>
            <DownloadIcon />
          </button>
          <button
            type="button"
            className="sftp-row-action sftp-row-action--danger"
            title="Delete"
            aria-label="Delete"
            disabled={!ready}
            onClick={stop(() => on.onDelete(entry))}
          >
            <DeleteIcon />
          </button>
        </div>
      )}
    </div>
  );
}

const stop = (action: () => void) => (event: MouseEvent) => {
  event.stopPropagation();
  action();
};

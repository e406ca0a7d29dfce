// The remote file browser of one terminal tab. Nothing is opened on the server until the user
// asks; from then on the browser reopens after every reconnect of the terminal until closed.
//
// Stale work is dropped in two ways: `generation` (raised by every reset) ends every action
// started before it, and `loadCounter` lets only the newest folder load apply its result.
import '../styles/sftp.css';
import { useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState } from 'react';
import type { KeyboardEvent, MouseEvent } from 'react';
import * as api from '../app/backendApi';
import type { RemoteFileEntry } from '../app/backendTypes';
import { settingsStore } from '../app/stores/settingsStore';
import { readStorage, writeStorage } from '../app/stores/storage';
import { tabStore } from '../app/stores/tabStore';
import { dispatchAppEvent, onTabEvent } from '../app/windowEvents';
import { useMenuDismiss } from '../app/widgets/useMenuDismiss';
import { FileListing, type FileListingHandle } from './FileListing';
import { RemoteFileEditor } from './editor/RemoteFileEditor';
import { isEditableFile } from './editor/editableFile';
import {
  BackIcon,
  CheckIcon,
  CloseIcon,
  CopyIcon,
  FolderIcon,
  GridIcon,
  ListIcon,
  NewFolderIcon,
  RefreshIcon,
  RootIcon,
  UpIcon,
  UploadIcon,
} from './icons';
import {
  EMPTY_SELECTION,
  arrowTarget,
  clickSelection,
  folderSummary,
  lastSelected,
  plural,
  filterEntries,
  sortEntries,
  typeAheadTarget,
  type Selection,
} from './listingRules';
import {
  QUICK_PATHS,
  QUICK_PATH_DESCRIPTIONS,
  breadcrumbs,
  crumbTooltip,
  isSafeForTerminal,
  isValidName,
  joinPath,
  lastPart,
  normalizeTypedPath,
  parentPath,
} from './pathRules';
import { VIEW_MODE_KEY, errorText, isNotFound, parseViewMode, stateBanner, type SftpState, type ViewMode } from './sftpState';
import { TransferStrip } from './transfers/TransferStrip';
import { downloadEntry, uploadDroppedFiles, uploadFromDialog, type TransferContext } from './transfers/transferActions';

const TOAST_MS = 4000;
const FLASH_MS = 2000;
const RECOVERED_MESSAGE = 'Previous directory no longer exists. Showing /.';
const INVALID_NAME = 'Invalid name: must not contain /, \\, .., or be empty';
const INVALID_FOLDER_NAME = 'Invalid folder name: must not contain /, \\, .., or be empty';

interface Clipboard {
  paths: string[];
  mode: 'copy' | 'cut';
}

interface Menu {
  x: number;
  y: number;
  entry: RemoteFileEntry | null;
}

interface LoadOptions {
  recover?: boolean;
  fromFollow?: boolean;
  /** A message set just before this reload stays for its full time. */
  keepToast?: boolean;
}

const tabStatusNow = (tabId: string) => tabStore.getState().tabs.find((tab) => tab.id === tabId)?.status;

// Hidden panels (other tools, other tabs) sit under an element with `hidden` or display none;
// a collapsed right panel is an area of width 0.
function isShown(element: HTMLElement | null): boolean {
  for (let node = element; node; node = node.parentElement) {
    if (node.hidden || node.style.display === 'none' || node.style.width === '0px') return false;
  }
  return element !== null;
}

const isTyping = (target: EventTarget | null) =>
  target instanceof HTMLElement && ['INPUT', 'TEXTAREA', 'SELECT'].includes(target.tagName);

export function SftpPanel({ tabId }: { tabId: string }) {
  const status = tabStore((state) => state.tabs.find((tab) => tab.id === tabId)?.status);
  const [opened, setOpened] = useState(false);
  const [sftpState, setSftpState] = useState<SftpState>('closed');
  const [openError, setOpenError] = useState('');
  const [sessionToken, setSessionToken] = useState<string | null>(null);
  const [resetCount, setResetCount] = useState(0);
  const [currentPath, setCurrentPathState] = useState('/');
  const [entries, setEntries] = useState<RemoteFileEntry[]>([]);
  const [loading, setLoading] = useState(false);
  const [history, setHistoryState] = useState<string[]>([]);
  const [selection, setSelection] = useState<Selection>(EMPTY_SELECTION);
  const [searchOpen, setSearchOpen] = useState(false);
  const [searchText, setSearchText] = useState('');
  const [viewMode, setViewModeState] = useState<ViewMode>(() => parseViewMode(readStorage(VIEW_MODE_KEY)));
  const [clipboard, setClipboardState] = useState<Clipboard | null>(null);
  const [menu, setMenu] = useState<Menu | null>(null);
  const [confirmDelete, setConfirmDelete] = useState<RemoteFileEntry[] | null>(null);
  const [flash, setFlash] = useState<string | null>(null);
  const [toast, setToast] = useState<string | null>(null);
  const [editValue, setEditValue] = useState('');
  const [renaming, setRenaming] = useState<string | null>(null);
  const [creating, setCreating] = useState(false);
  const [pathEditing, setPathEditing] = useState(false);
  const [pathText, setPathText] = useState('');
  const [editorFile, setEditorFile] = useState<string | null>(null);
  const [dragOver, setDragOver] = useState(false);
  const [uploadRunning, setUploadRunning] = useState(false);

  const closeMenu = useCallback(() => setMenu(null), []);
  const wanted = useRef(false);
  const generation = useRef(0);
  const sessionOpen = useRef(false);
  const opening = useRef(false);
  const loadCounter = useRef(0);
  const pathRef = useRef('/');
  // The newest load while it runs, and a terminal report that waits for the user's own
  // navigation: the user acted last, so the report only counts if that navigation fails.
  const loadingTo = useRef<{ path: string; byUser: boolean } | null>(null);
  const heldReport = useRef<string | null>(null);
  const historyRef = useRef<string[]>([]);
  const clipboardRef = useRef<Clipboard | null>(null);
  const uploadRunningRef = useRef(false);
  const toastTimer = useRef<ReturnType<typeof setTimeout>>();
  const flashTimer = useRef<ReturnType<typeof setTimeout>>();
  const root = useRef<HTMLDivElement>(null);
  const listing = useRef<FileListingHandle>(null);
  const searchInput = useRef<HTMLInputElement>(null);
  // The spinner replaces the listing while a folder loads; a listing that had the keyboard gets it back.
  const refocusListing = useRef(false);

  const setCurrentPath = (path: string) => {
    pathRef.current = path;
    setCurrentPathState(path);
  };
  const setHistory = (next: string[]) => {
    historyRef.current = next;
    setHistoryState(next);
  };
  const setClipboard = (next: Clipboard | null) => {
    clipboardRef.current = next;
    setClipboardState(next);
  };

  const isValid = (noted: number) =>
    generation.current === noted && sessionOpen.current && tabStatusNow(tabId) === 'connected';
  const ready = sftpState === 'ready' && status === 'connected';

  const showToast = (message: string) => {
    clearTimeout(toastTimer.current);
    setToast(message);
    toastTimer.current = setTimeout(() => setToast(null), TOAST_MS);
  };
  const clearToast = () => {
    clearTimeout(toastTimer.current);
    setToast(null);
  };
  const showFlash = (message: string) => {
    clearTimeout(flashTimer.current);
    setFlash(message);
    flashTimer.current = setTimeout(() => setFlash(null), FLASH_MS);
  };

  const loadDir = async (path: string, addToHistory = true, options: LoadOptions = {}) => {
    const noted = generation.current;
    if (!isValid(noted)) return;
    const serial = ++loadCounter.current;
    refocusListing.current ||= root.current?.querySelector('.sftp-listing')?.contains(document.activeElement) ?? false;
    const isCurrent = () => isValid(noted) && serial === loadCounter.current;
    const byUser = !options.fromFollow && path !== pathRef.current;
    loadingTo.current = { path, byUser };
    let moved = false;
    setLoading(true);
    try {
      let target = path;
      let recovered = false;
      let list: RemoteFileEntry[];
      try {
        list = await api.sftpListDir(tabId, path);
      } catch (failure) {
        if (!isCurrent()) return;
        if (!options.recover || path === '/' || !isNotFound(errorText(failure))) throw failure;
        target = '/';
        recovered = true;
        list = await api.sftpListDir(tabId, '/');
      }
      if (!isCurrent()) return;
      if (recovered) showToast(RECOVERED_MESSAGE);
      else if (!options.keepToast) clearToast();
      setEntries(list);
      const shown = pathRef.current;
      if (addToHistory && target !== shown) setHistory([...historyRef.current, shown]);
      if (
        !options.fromFollow &&
        target !== shown &&
        settingsStore.getState().settings.follow_terminal_from_sftp &&
        isSafeForTerminal(target)
      ) {
        dispatchAppEvent('tarnowick:sftp-navigate', { tabId, path: target });
      }
      moved = target !== shown;
      setCurrentPath(target);
      setSelection(EMPTY_SELECTION);
    } catch (failure) {
      if (!isCurrent()) return;
      showToast(`Failed to load directory: ${errorText(failure)}`);
    } finally {
      if (isCurrent()) {
        setLoading(false);
        loadingTo.current = null;
        const held = heldReport.current;
        heldReport.current = null;
        if (held !== null && !(byUser && moved)) follow(held);
      }
    }
  };
  const reload = (options: LoadOptions = {}) => loadDir(pathRef.current, false, options);

  // A report of the terminal's folder; one that repeats where the browser is or is going is not news.
  const follow = (path: string) => {
    const heading = loadingTo.current;
    if (heading?.byUser) {
      heldReport.current = path;
      return;
    }
    if (path === (heading?.path ?? pathRef.current)) return;
    void loadDir(path, true, { fromFollow: true });
  };

  const reset = () => {
    generation.current++;
    loadingTo.current = null;
    heldReport.current = null;
    sessionOpen.current = false;
    opening.current = false;
    setSessionToken(null);
    setLoading(false);
    setMenu(null);
    setConfirmDelete(null);
    setDragOver(false);
    setResetCount((count) => count + 1);
    if (wanted.current) setSftpState('disconnected');
  };

  const open = async () => {
    if (opening.current || tabStatusNow(tabId) !== 'connected') return;
    wanted.current = true;
    opening.current = true;
    setSessionToken(null);
    sessionOpen.current = false;
    const noted = ++generation.current;
    setOpened(true);
    setSftpState('opening');
    setOpenError('');
    try {
      const token = await api.sftpOpen(tabId);
      if (generation.current !== noted) return;
      setSessionToken(token);
      sessionOpen.current = true;
      setSftpState('ready');
      void loadDir(pathRef.current, false, { recover: true, fromFollow: true });
    } catch (failure) {
      if (generation.current !== noted) return;
      setSftpState('error');
      setOpenError(errorText(failure));
    } finally {
      if (generation.current === noted) opening.current = false;
    }
  };

  const close = () => {
    wanted.current = false;
    reset();
    setOpened(false);
    setSftpState('closed');
  };

  // The effects below outlive renders; they reach the newest closures through this.
  const latest = useRef({ reset, open, follow });
  latest.current = { reset, open, follow };

  useEffect(() => {
    let lastStatus = tabStatusNow(tabId);
    const unsubscribe = tabStore.subscribe(() => {
      const now = tabStatusNow(tabId);
      if (now === lastStatus) return;
      lastStatus = now;
      latest.current.reset();
      if (now === 'connected' && wanted.current) void latest.current.open();
    });
    const stopLost = onTabEvent('tarnowick:sftp-disconnected', tabId, () => latest.current.reset());
    const stopFollow = onTabEvent('tarnowick:terminal-cwd', tabId, ({ path }) => {
      if (path && isValid(generation.current)) latest.current.follow(path);
    });
    return () => {
      unsubscribe();
      stopLost();
      stopFollow();
      generation.current++;
      clearTimeout(toastTimer.current);
      clearTimeout(flashTimer.current);
    };
  }, [tabId]);

  // Sorted once per listing; a search keystroke only filters.
  const sorted = useMemo(() => sortEntries(entries), [entries]);
  const shown = useMemo(() => filterEntries(sorted, searchText), [sorted, searchText]);
  const selectedSet = useMemo(() => new Set(selection.paths), [selection]);
  const cutSet = useMemo(() => new Set(clipboard?.mode === 'cut' ? clipboard.paths : []), [clipboard]);

  const setViewMode = (mode: ViewMode) => {
    setViewModeState(mode);
    writeStorage(VIEW_MODE_KEY, mode);
  };

  const transferContext = (): TransferContext => {
    const noted = generation.current;
    return {
      tabId,
      currentPath: pathRef.current,
      isValid: () => isValid(noted),
      isUploadRunning: () => uploadRunningRef.current,
      showError: showToast,
      refresh: () => void reload(),
    };
  };
  const onUploadRunningChange = useCallback((running: boolean) => {
    uploadRunningRef.current = running;
    setUploadRunning(running);
  }, []);

  const openEntry = (entry: RemoteFileEntry) => {
    if (entry.is_dir) {
      setSelection(EMPTY_SELECTION);
      void loadDir(entry.path);
    } else if (isEditableFile(entry)) {
      setEditorFile(entry.path);
    } else {
      void downloadEntry(transferContext(), entry);
    }
  };

  const startRename = (entry: RemoteFileEntry) => {
    setCreating(false);
    setRenaming(entry.path);
    setEditValue(entry.name);
  };

  const confirmRename = async () => {
    const entry = entries.find((e) => e.path === renaming);
    if (!entry) return;
    const name = editValue.trim();
    if (name === '' || name === entry.name) {
      setRenaming(null);
      return;
    }
    if (!isValidName(name)) {
      showToast(INVALID_NAME);
      return;
    }
    const noted = generation.current;
    if (!isValid(noted)) return;
    try {
      await api.sftpRename(tabId, entry.path, joinPath(parentPath(entry.path), name));
      if (!isValid(noted)) return;
      setRenaming(null);
      void reload();
    } catch (failure) {
      if (!isValid(noted)) return;
      console.error('sftp_rename error:', failure);
      showToast('Rename failed');
    }
  };

  const startCreate = () => {
    setRenaming(null);
    setCreating(true);
    setEditValue('');
  };

  const confirmCreate = async () => {
    const name = editValue.trim();
    if (name === '') {
      setCreating(false);
      return;
    }
    if (!isValidName(name)) {
      showToast(INVALID_FOLDER_NAME);
      return;
    }
    const noted = generation.current;
    if (!isValid(noted)) return;
    try {
      await api.sftpMkdir(tabId, joinPath(pathRef.current, name));
      if (!isValid(noted)) return;
      setCreating(false);
      void reload();
    } catch (failure) {
      if (!isValid(noted)) return;
      console.error('sftp_mkdir error:', failure);
      showToast('Failed to create folder');
    }
  };

  const askDelete = (items: RemoteFileEntry[]) => {
    if (items.length > 0) setConfirmDelete(items);
  };
  const askDeleteSelection = () =>
    askDelete(selection.paths.map((p) => entries.find((e) => e.path === p)).filter((e): e is RemoteFileEntry => !!e));

  const runDelete = async () => {
    const items = confirmDelete;
    const noted = generation.current;
    if (!items || !isValid(noted)) return;
    for (const item of items) {
      try {
        await api.sftpDelete(tabId, item.path);
      } catch (failure) {
        if (!isValid(noted)) return;
        console.error('sftp_delete error:', failure);
        showToast('Delete failed');
        setConfirmDelete(null);
        return;
      }
      if (!isValid(noted)) return;
    }
    setConfirmDelete(null);
    setSelection(EMPTY_SELECTION);
    await reload();
    if (!isValid(noted)) return;
    showFlash(`Deleted ${items.length} item${items.length > 1 ? 's' : ''}`);
  };

  const copyToClipboard = (mode: Clipboard['mode']) => {
    if (selection.paths.length > 0) setClipboard({ paths: [...selection.paths], mode });
  };

  const paste = async () => {
    const clip = clipboardRef.current;
    const noted = generation.current;
    if (!clip || !isValid(noted)) return;
    const dest = pathRef.current;
    let failed = false;
    for (const source of clip.paths) {
      try {
        if (clip.mode === 'copy') await api.sftpCopy(tabId, source, dest);
        else await api.sftpMove(tabId, source, dest);
      } catch (failure) {
        if (!isValid(noted)) return;
        console.error('Paste failed:', failure);
        showToast(`Paste failed: ${errorText(failure)}`);
        failed = true;
      }
      if (!isValid(noted)) return;
    }
    if (clip.mode === 'cut') setClipboard(null);
    void reload({ keepToast: failed });
  };

  const copyPath = () => {
    const write = navigator.clipboard?.writeText(pathRef.current) ?? Promise.reject(new Error('no clipboard'));
    write.then(
      () => showToast('Path copied!'),
      () => showToast('Copy failed'),
    );
  };

  const commitTypedPath = () => {
    const path = normalizeTypedPath(pathText);
    setPathEditing(false);
    if (path !== null) void loadDir(path);
  };

  const goBack = () => {
    const past = historyRef.current;
    if (past.length === 0) return;
    setHistory(past.slice(0, -1));
    void loadDir(past[past.length - 1], false);
  };

  // Ctrl/Cmd+F opens the search of the browser that is on screen; every panel listens.
  useEffect(() => {
    if (!opened) return undefined;
    const onKey = (event: globalThis.KeyboardEvent) => {
      if (!(event.ctrlKey || event.metaKey) || event.key.toLowerCase() !== 'f' || !isShown(root.current)) return;
      event.preventDefault();
      setSearchOpen(true);
      setTimeout(() => searchInput.current?.focus(), 0);
    };
    document.addEventListener('keydown', onKey);
    return () => document.removeEventListener('keydown', onKey);
  }, [opened]);

  useMenuDismiss(menu !== null, closeMenu);

  // The panel sits at the right edge of the window: a menu opened near it is moved back into view.
  const menuElement = useRef<HTMLDivElement>(null);
  useLayoutEffect(() => {
    const element = menuElement.current;
    if (!menu || !element) return;
    const box = element.getBoundingClientRect();
    const x = Math.max(4, Math.min(menu.x, window.innerWidth - box.width - 4));
    const y = Math.max(4, Math.min(menu.y, window.innerHeight - box.height - 4));
    if (x !== menu.x || y !== menu.y) setMenu({ ...menu, x, y });
  }, [menu]);

  useEffect(() => {
    if (loading || !refocusListing.current) return;
    refocusListing.current = false;
    listing.current?.focus();
  }, [loading]);

  const selectIndex = (index: number | null) => {
    if (index === null) return;
    const path = shown[index].path;
    setSelection({ paths: [path], anchor: path });
    listing.current?.scrollToIndex(index);
  };

  const onListingKey = (event: KeyboardEvent<HTMLDivElement>) => {
    if (isTyping(event.target)) return;
    const mod = event.ctrlKey || event.metaKey;
    const key = event.key;
    const lower = key.toLowerCase();
    if (mod && lower === 'a') {
      event.preventDefault();
      setSelection({ paths: shown.map((e) => e.path), anchor: selection.anchor });
    } else if (key === 'ArrowDown' || key === 'ArrowUp') {
      event.preventDefault();
      selectIndex(arrowTarget(shown, selection, key === 'ArrowDown' ? 1 : -1));
    } else if (key === 'Enter') {
      const last = lastSelected(selection);
      const entry = shown.find((e) => e.path === last);
      if (entry) openEntry(entry);
    } else if (key === 'Delete' || key === 'Backspace') {
      event.preventDefault();
      if (!ready) return;
      if (selection.paths.length > 1) askDeleteSelection();
      else {
        const entry = entries.find((e) => e.path === lastSelected(selection));
        if (entry) askDelete([entry]);
      }
    } else if (mod && lower === 'c') {
      copyToClipboard('copy');
    } else if (mod && lower === 'x') {
      copyToClipboard('cut');
    } else if (mod && lower === 'v') {
      void paste();
    } else if (key === 'Escape') {
      setConfirmDelete(null);
    } else if (key.length === 1 && !mod && !event.altKey) {
      selectIndex(typeAheadTarget(shown, selection, key));
    }
  };

  const onEntryClick = (entry: RemoteFileEntry, event: MouseEvent) => {
    setSelection(clickSelection(selection, shown, entry.path, { toggle: event.ctrlKey || event.metaKey, range: event.shiftKey }));
  };

  const onEntryMenu = (entry: RemoteFileEntry | null, event: MouseEvent) => {
    event.preventDefault();
    if (!ready) return;
    if (entry === null) setSelection(EMPTY_SELECTION);
    else if (!selectedSet.has(entry.path)) setSelection({ paths: [entry.path], anchor: entry.path });
    setMenu({ x: event.clientX, y: event.clientY, entry });
  };

  const dropHandlers = {
    onDragOver: (event: React.DragEvent) => {
      event.preventDefault();
      if (isValid(generation.current)) setDragOver(true);
    },
    onDragLeave: (event: React.DragEvent) => {
      event.preventDefault();
      setDragOver(false);
    },
    onDrop: (event: React.DragEvent) => {
      if (!isValid(generation.current)) return;
      event.preventDefault();
      setDragOver(false);
      const files = Array.from(event.dataTransfer?.files ?? []);
      if (uploadRunningRef.current || files.length === 0) return;
      void uploadDroppedFiles(transferContext(), files);
    },
  };

  const nameInput = (onConfirm: () => void, onCancel: () => void, confirmTitle: string, placeholder?: string, cancelOnBlur = true) => (
    <span className="sftp-name-edit">
      <input
        className="sftp-name-input"
        value={editValue}
        placeholder={placeholder}
        aria-label={placeholder ?? 'New name'}
        autoFocus
        spellCheck={false}
        onFocus={(event) => event.currentTarget.select()}
        onChange={(event) => setEditValue(event.target.value)}
        onClick={(event) => event.stopPropagation()}
        onDoubleClick={(event) => event.stopPropagation()}
        onKeyDown={(event) => {
          event.stopPropagation();
          if (event.key === 'Enter') onConfirm();
          else if (event.key === 'Escape') onCancel();
        }}
        onBlur={cancelOnBlur ? onCancel : undefined}
      />
      <button
        type="button"
        className="sftp-name-button"
        title={confirmTitle}
        aria-label={confirmTitle}
        onMouseDown={(event) => event.preventDefault()}
        onClick={(event) => {
          event.stopPropagation();
          onConfirm();
        }}
      >
        <CheckIcon />
      </button>
      <button
        type="button"
        className="sftp-name-button"
        title="Cancel (Esc)"
        aria-label="Cancel (Esc)"
        onMouseDown={(event) => event.preventDefault()}
        onClick={(event) => {
          event.stopPropagation();
          onCancel();
        }}
      >
        <CloseIcon size={12} />
      </button>
    </span>
  );

  if (!opened) {
    return (
      <div className="sftp-panel sftp-panel--closed" data-sftp-state={sftpState} ref={root}>
        <div className="sftp-header">
          <span className="sftp-title">Files</span>
        </div>
        <div className="sftp-closed">
          <FolderIcon size={32} />
          <p>Browse remote files</p>
          <button type="button" className="btn-primary" disabled={status !== 'connected'} onClick={() => void open()}>
            Connect SFTP
          </button>
        </div>
      </div>
    );
  }

  const banner = stateBanner(sftpState, openError);
  const crumbs = breadcrumbs(currentPath);
  const menuEntry = menu?.entry ?? null;
  const newFolderRow = creating ? (
    <div className={`sftp-entry sftp-entry--${viewMode} sftp-entry--new`}>
      <span className="sftp-entry-icon sftp-entry-icon--folder">
        <FolderIcon size={viewMode === 'grid' ? 36 : 16} />
      </span>
      <div className="sftp-entry-text">
        {nameInput(() => void confirmCreate(), () => setCreating(false), 'Create (Enter)', 'New folder name', false)}
        {viewMode === 'list' && <span className="sftp-entry-detail">Folder</span>}
      </div>
    </div>
  ) : null;
  let emptyText: { title: string; hint: string } | null = null;
  if (!loading && shown.length === 0) {
    emptyText =
      entries.length === 0
        ? { title: 'This folder is empty', hint: 'Drag files here or use the Upload button' }
        : { title: 'No files match your search', hint: 'Try a different search term' };
  }

  return (
    <div className="sftp-panel" data-sftp-state={sftpState} ref={root}>
      {toast && (
        <div className="sftp-toast" role="alert">
          <span className="sftp-toast-text">{toast}</span>
          <button type="button" className="sftp-toast-close" aria-label="Dismiss" onClick={clearToast}>
            ×
          </button>
        </div>
      )}
      <div className="sftp-nav">
        <button type="button" className="btn-icon" title="Go back" aria-label="Go back" disabled={!ready || history.length === 0} onClick={goBack}>
          <BackIcon />
        </button>
        <button
          type="button"
          className="btn-icon"
          title="Go to parent folder"
          aria-label="Go to parent folder"
          disabled={!ready || currentPath === '/'}
          onClick={() => void loadDir(parentPath(currentPath))}
        >
          <UpIcon />
        </button>
        <button type="button" className="btn-icon" title="Go to root" aria-label="Go to root" disabled={!ready} onClick={() => void loadDir('/')}>
          <RootIcon />
        </button>
        {pathEditing ? (
          <input
            className="sftp-path-input"
            aria-label="Directory path"
            value={pathText}
            autoFocus
            spellCheck={false}
            autoCapitalize="off"
            autoCorrect="off"
            onFocus={(event) => event.currentTarget.select()}
            onChange={(event) => setPathText(event.target.value)}
            onKeyDown={(event) => {
              if (event.key === 'Enter') commitTypedPath();
              else if (event.key === 'Escape') setPathEditing(false);
            }}
            onBlur={() => setPathEditing(false)}
          />
        ) : (
          <button
            type="button"
            className="sftp-path-display"
            title={`${currentPath}\nClick to edit or paste a path`}
            disabled={!ready}
            onClick={() => {
              setPathText(currentPath);
              setPathEditing(true);
            }}
          >
            {lastPart(currentPath)}
          </button>
        )}
        <button
          type="button"
          className="btn-icon"
          title="Copy path to clipboard"
          aria-label="Copy path to clipboard"
          disabled={!ready}
          onClick={copyPath}
        >
          <CopyIcon />
        </button>
        <button type="button" className="btn-icon" title="Refresh" aria-label="Refresh" disabled={!ready} onClick={() => void reload()}>
          <RefreshIcon />
        </button>
        <button type="button" className="btn-icon sftp-close" title="Close" aria-label="Close" onClick={close}>
          <CloseIcon />
        </button>
      </div>

      <nav className="sftp-breadcrumbs" aria-label="Breadcrumbs">
        {crumbs.map((crumb, index) => (
          <span key={crumb.path} className="sftp-crumb-wrap">
            {index > 1 && <span className="sftp-crumb-sep">/</span>}
            <button
              type="button"
              className={index === crumbs.length - 1 ? 'sftp-crumb sftp-crumb--active' : 'sftp-crumb'}
              title={crumbTooltip(crumb.path)}
              disabled={!ready}
              onClick={() => void loadDir(crumb.path)}
            >
              {crumb.label}
            </button>
          </span>
        ))}
      </nav>

      <div className="sftp-quick-paths">
        {QUICK_PATHS.map(({ label, path }) => (
          <button
            key={label}
            type="button"
            className="sftp-quick-path"
            title={QUICK_PATH_DESCRIPTIONS[path]}
            disabled={!ready}
            onClick={() => void loadDir(path)}
          >
            {label}
          </button>
        ))}
      </div>

      <div className="sftp-toolbar">
        <span className="sftp-toolbar-info">{folderSummary(entries, loading)}</span>
        <button
          type="button"
          className="btn-ghost btn-sm sftp-toolbar-button"
          title="Upload file"
          aria-label="Upload file"
          disabled={!ready || uploadRunning}
          onClick={() => void uploadFromDialog(transferContext())}
        >
          <UploadIcon />
          <span className="sftp-toolbar-label">Upload</span>
        </button>
        <button
          type="button"
          className="btn-ghost btn-sm sftp-toolbar-button"
          title="New folder"
          aria-label="New folder"
          disabled={!ready}
          onClick={startCreate}
        >
          <NewFolderIcon />
          <span className="sftp-toolbar-label">New Folder</span>
        </button>
        <div className="sftp-view-switch" role="group" aria-label="View">
          <button
            type="button"
            className={viewMode === 'list' ? 'sftp-view sftp-view--active' : 'sftp-view'}
            title="List view"
            aria-pressed={viewMode === 'list'}
            onClick={() => setViewMode('list')}
          >
            <ListIcon />
            <span className="sftp-toolbar-label">List</span>
          </button>
          <button
            type="button"
            className={viewMode === 'grid' ? 'sftp-view sftp-view--active' : 'sftp-view'}
            title="Grid view"
            aria-pressed={viewMode === 'grid'}
            onClick={() => setViewMode('grid')}
          >
            <GridIcon />
            <span className="sftp-toolbar-label">Grid</span>
          </button>
        </div>
        <TransferStrip
          tabId={tabId}
          sessionToken={sessionToken}
          sftpState={sftpState}
          resetCount={resetCount}
          currentPath={currentPath}
          onRefresh={() => void reload()}
          onError={showToast}
          onUploadRunningChange={onUploadRunningChange}
        />
      </div>

      {banner && (
        <div className={`sftp-banner sftp-banner--${sftpState}`} role="status">
          <span className="sftp-banner-text">{banner.text}</span>
          {banner.retry && (
            <button type="button" className="btn-sm btn-primary" disabled={status !== 'connected'} onClick={() => void open()}>
              Retry SFTP
            </button>
          )}
        </div>
      )}

      {flash && (
        <div className="sftp-flash" role="status">
          {flash}
        </div>
      )}

      {searchOpen && (
        <div className="sftp-search">
          <input
            ref={searchInput}
            placeholder="Search files..."
            aria-label="Search files"
            value={searchText}
            onChange={(event) => setSearchText(event.target.value)}
            onKeyDown={(event) => {
              if (event.key === 'Escape') {
                setSearchOpen(false);
                setSearchText('');
              }
            }}
          />
          {searchText !== '' && <span className="sftp-search-count">{plural(shown.length, 'match', 'matches')}</span>}
          <button
            type="button"
            className="sftp-search-close"
            aria-label="Close search"
            onClick={() => {
              setSearchOpen(false);
              setSearchText('');
            }}
          >
            ✕
          </button>
        </div>
      )}

      {confirmDelete && (
        <div className="sftp-confirm" role="alertdialog" aria-label="Confirm delete">
          <span className="sftp-confirm-text">
            Delete{' '}
            {confirmDelete.length === 1 ? <strong>"{confirmDelete[0].name}"</strong> : <strong>{confirmDelete.length} items</strong>}?
          </span>
          <button type="button" className="btn-sm btn-danger" onClick={() => void runDelete()}>
            Delete
          </button>
          <button type="button" className="btn-sm" onClick={() => setConfirmDelete(null)}>
            Cancel
          </button>
        </div>
      )}

      {loading ? (
        <div className="sftp-loading" role="progressbar" aria-label="Loading">
          <span className="loading-spinner" />
        </div>
      ) : (
        <FileListing
          ref={listing}
          className={dragOver ? 'sftp-listing sftp-drop-active' : 'sftp-listing'}
          resetKey={currentPath}
          entries={shown}
          viewMode={viewMode}
          selected={selectedSet}
          cut={cutSet}
          ready={ready}
          renamingPath={renaming}
          renameInput={nameInput(() => void confirmRename(), () => setRenaming(null), 'Rename (Enter)')}
          header={
            <>
              {newFolderRow}
              {emptyText && !creating && (
                <div className="sftp-empty">
                  <p className="sftp-empty-title">{emptyText.title}</p>
                  <p className="sftp-empty-hint">{emptyText.hint}</p>
                </div>
              )}
            </>
          }
          onEntryClick={onEntryClick}
          onEntryOpen={openEntry}
          onEntryMenu={onEntryMenu}
          onEmptyClick={() => setSelection(EMPTY_SELECTION)}
          onKeyDown={onListingKey}
          onRename={startRename}
          onDownload={(entry) => void downloadEntry(transferContext(), entry)}
          onDelete={(entry) => askDelete([entry])}
          dropHandlers={dropHandlers}
          overlay={
            dragOver ? (
              <div className="sftp-drop-overlay">
                <span className="sftp-drop-label">Drop files to upload</span>
              </div>
            ) : null
          }
        />
      )}

      {(selection.paths.length > 0 || clipboard) && (
        <div className="sftp-status-bar">
          {selection.paths.length > 0 && (
            <span>{`${plural(selection.paths.length, 'item', 'items')} selected`}</span>
          )}
          {selection.paths.length > 1 && (
            <button type="button" className="btn-sm btn-danger" disabled={!ready} onClick={askDeleteSelection}>
              Delete
            </button>
          )}
          {clipboard && (
            <span className="sftp-clipboard-badge">{`${clipboard.paths.length} ${clipboard.mode === 'copy' ? 'copied' : 'cut'}`}</span>
          )}
        </div>
      )}

      {menu && ready && (
        <div
          ref={menuElement}
          className="context-menu sftp-context-menu"
          role="menu"
          aria-label="File context menu"
          style={{ left: menu.x, top: menu.y }}
          onContextMenu={(event) => event.preventDefault()}
        >
          {menuEntry ? (
            <>
              {isEditableFile(menuEntry) && (
                <MenuItem label="Edit" onClick={() => openEntry(menuEntry)} />
              )}
              <MenuItem label="Download" onClick={() => void downloadEntry(transferContext(), menuEntry)} />
              <MenuItem label="Rename" onClick={() => startRename(menuEntry)} />
              <div className="context-menu-separator" role="separator" />
              {selection.paths.length > 0 && (
                <>
                  <MenuItem label="Copy" shortcut="Cmd+C" onClick={() => copyToClipboard('copy')} />
                  <MenuItem label="Cut" shortcut="Cmd+X" onClick={() => copyToClipboard('cut')} />
                </>
              )}
              {clipboard && <MenuItem label="Paste" shortcut="Cmd+V" onClick={() => void paste()} />}
              <div className="context-menu-separator" role="separator" />
              <MenuItem label="Delete" danger onClick={() => askDelete([menuEntry])} />
            </>
          ) : (
            <>
              {clipboard && (
                <>
                  <MenuItem label="Paste" shortcut="Cmd+V" onClick={() => void paste()} />
                  <div className="context-menu-separator" role="separator" />
                </>
              )}
              <MenuItem label="New Folder" onClick={startCreate} />
              <MenuItem label="Upload File" onClick={() => void uploadFromDialog(transferContext())} />
            </>
          )}
        </div>
      )}

      {editorFile !== null && (
        <RemoteFileEditor tabId={tabId} filePath={editorFile} connected={ready} onClose={() => setEditorFile(null)} />
      )}
    </div>
  );
}

function MenuItem({ label, shortcut, danger, onClick }: { label: string; shortcut?: string; danger?: boolean; onClick: () => void }) {
  return (
    <button
      type="button"
      role="menuitem"
      className={danger ? 'context-menu-item context-menu-item--danger' : 'context-menu-item'}
      onClick={onClick}
    >
      <span className="sftp-menu-label">{label}</span>
      {shortcut && <span className="sftp-menu-shortcut">{shortcut}</span>}
    </button>
  );
}

import { useCallback, useEffect, useLayoutEffect, useRef, useState, type MouseEvent } from 'react';
import * as api from '../app/backendApi';
import { dataStore } from '../app/stores/dataStore';
import { settingsStore } from '../app/stores/settingsStore';
import { tabStore } from '../app/stores/tabStore';
import { ExportFlowsSlot, ImportDialogSlot, type ExportFlowsHandle } from '../app/importSlots';
import { dispatchAppEvent, onAppEvent } from '../app/windowEvents';
import type { Folder, Session } from '../app/records';
import { SearchIcon } from '../app/widgets/icons';
import { useMenuDismiss } from '../app/widgets/useMenuDismiss';
import { FolderDialog } from './FolderDialog';
import { ExportIcon, HideIcon, ImportIcon, SettingsIcon } from './icons';
import { ConfirmDialog } from './ConfirmDialog';
import { Modal } from './Modal';
import { MoveToFolderDialog } from './MoveToFolderDialog';
import { SessionDialog } from './SessionDialog';
import { SessionTree, type DropRow } from './SessionTree';
import {
  menuEntries,
  planDrop,
  selectionLabel,
  toggleInOrder,
  type DragItem,
  type DropTarget,
  type MenuAction,
  type MenuTarget,
} from './treeRules';

interface MenuState {
  x: number;
  y: number;
  target: MenuTarget;
  /** The top of the button a menu opened below: it goes above it when it would leave the window. */
  buttonTop?: number;
}
interface Confirmation {
  title: string;
  message: string;
  confirmLabel: string;
  action: () => void;
}

export function SessionSidebar() {
  const searchQuery = dataStore((s) => s.searchQuery);
  const [expanded, setExpanded] = useState<Set<string>>(() => new Set());
  const [menu, setMenu] = useState<MenuState | null>(null);
  const [sessionDialog, setSessionDialog] = useState<{ session: Session | null; folderId: string | null } | null>(
    null,
  );
  const [folderDialog, setFolderDialog] = useState<{ folder: Folder | null; parentId: string | null } | null>(null);
  const [moveSession, setMoveSession] = useState<Session | null>(null);
  const [moveMulti, setMoveMulti] = useState(false);
  const [folderToDelete, setFolderToDelete] = useState<Folder | null>(null);
  const [confirmation, setConfirmation] = useState<Confirmation | null>(null);
  const [dragItem, setDragItem] = useState<DragItem | null>(null);
  const [dropTarget, setDropTarget] = useState<DropTarget | null>(null);
  const [credentialStatuses, setCredentialStatuses] = useState<Record<string, boolean>>({});
  const [selectedSessions, setSelectedSessions] = useState<string[]>([]);
  const [selectedFolders, setSelectedFolders] = useState<string[]>([]);
  const [importOpen, setImportOpen] = useState(false);
  const exportFlows = useRef<ExportFlowsHandle>(null);
  const multiSelect = selectedSessions.length > 0 || selectedFolders.length > 0;

  const refreshStatuses = useCallback(async () => {
    try {
      const statuses = await api.getCredentialStatuses();
      if (statuses && typeof statuses === 'object') setCredentialStatuses(statuses);
    } catch {
      // the previous map stays
    }
  }, []);

  useEffect(() => {
    void refreshStatuses();
  }, [refreshStatuses]);

  const clearSelection = useCallback(() => {
    setSelectedSessions([]);
    setSelectedFolders([]);
  }, []);

  useEffect(() => onAppEvent('tarnowick:open-import', () => setImportOpen(true)), []);

  const closeMenu = useCallback(() => setMenu(null), []);
  useMenuDismiss(menu !== null, closeMenu);

  useEffect(() => {
    if (!multiSelect) return;
    const onKey = (e: KeyboardEvent) => {
      if (e.key === 'Escape') clearSelection();
    };
    document.addEventListener('keydown', onKey);
    return () => document.removeEventListener('keydown', onKey);
  }, [multiSelect, clearSelection]);

  const openMenu = (e: MouseEvent, target: MenuTarget) => {
    // the dialogs mounted here are children of the sidebar: a right click inside one is not on the tree
    if (e.target instanceof Element && e.target.closest('.dialog-overlay')) return;
    e.preventDefault();
    e.stopPropagation();
    setMenu({ x: e.clientX, y: e.clientY, target });
  };

  // The export menu opens below the footer's button and above the selection bar's.
  const openExportMenu = (e: MouseEvent<HTMLElement>, where: 'below' | 'above') => {
    e.stopPropagation();
    const box = e.currentTarget.getBoundingClientRect();
    if (where === 'below') setMenu({ x: box.left, y: box.bottom + 4, target: { kind: 'export' }, buttonTop: box.top });
    else setMenu({ x: box.left, y: Math.max(8, box.top - 80), target: { kind: 'export' } });
  };

  // The footer sits at the bottom of the window, so a menu below its button would open out
  // of sight; it opens above the button instead.
  const menuRef = useRef<HTMLDivElement>(null);
  useLayoutEffect(() => {
    const element = menuRef.current;
    if (!menu || menu.buttonTop === undefined || !element) return;
    const height = element.getBoundingClientRect().height;
    if (menu.y + height <= window.innerHeight) return;
    setMenu({ ...menu, y: Math.max(8, menu.buttonTop - 4 - height), buttonTop: undefined });
  }, [menu]);

  const toggleFolder = (id: string) =>
    setExpanded((prev) => {
      const next = new Set(prev);
      if (next.has(id)) next.delete(id);
      else next.add(id);
      return next;
    });

  const openSession = (session: Session) => tabStore.getState().openTab(session);

  const handleDrop = async (row: DropRow, levelId: string | null) => {
    const store = dataStore.getState();
    const action = planDrop(
      dragItem,
      dropTarget,
      row.type === 'session' ? { type: 'session', id: row.session.id } : { type: 'folder', id: row.folder.id },
      store.getSessionsInFolder(levelId).map((s) => s.id),
      store.getSubfolders(levelId).map((f) => f.id),
    );
    setDragItem(null);
    setDropTarget(null);
    try {
      if (action.kind === 'move-into') {
        const session = store.sessions.find((s) => s.id === action.sessionId);
        if (session) {
          await api.saveSession({ ...session, folder_id: action.folderId }, null);
          await store.loadData();
        }
      } else if (action.kind === 'reorder-sessions') {
        await store.reorderSessions(levelId, action.ids);
      } else if (action.kind === 'reorder-folders') {
        await store.reorderFolders(levelId, action.ids);
      }
    } catch {
      // drop errors are not shown
    }
  };

  const deleteOne = (session: Session) =>
    setConfirmation({
      title: 'Delete Session',
      message: `Delete session "${session.name}"?`,
      confirmLabel: 'Delete',
      action: async () => {
        try {
          await api.deleteSession(session.id);
          await dataStore.getState().loadData();
          await refreshStatuses();
        } catch (e) {
          console.error('Failed to delete session:', e);
        }
      },
    });

  const deleteSelected = () => {
    const ids = [...selectedSessions];
    setConfirmation({
      title: 'Delete Sessions',
      message: `Delete ${ids.length} selected sessions?`,
      confirmLabel: 'Delete',
      action: async () => {
        try {
          for (const id of ids) await api.deleteSession(id);
          await dataStore.getState().loadData();
          clearSelection();
          await refreshStatuses();
        } catch (e) {
          console.error('Failed to delete sessions:', e);
        }
      },
    });
  };

  const deleteFolder = async (folder: Folder, deleteSessions: boolean) => {
    try {
      await api.deleteFolder(folder.id, deleteSessions);
      await dataStore.getState().loadData();
      setFolderToDelete(null);
      if (deleteSessions) await refreshStatuses();
    } catch (e) {
      console.error('Failed to delete folder:', e);
    }
  };

  const moveTo = async (folderId: string | null) => {
    const store = dataStore.getState();
    try {
      if (moveSession) {
        await api.saveSession({ ...moveSession, folder_id: folderId }, null);
        await store.loadData();
        setMoveSession(null);
      } else {
        for (const id of selectedSessions) {
          const session = dataStore.getState().sessions.find((s) => s.id === id);
          if (session) await api.saveSession({ ...session, folder_id: folderId }, null);
        }
        await store.loadData();
        clearSelection();
        setMoveMulti(false);
      }
    } catch {
      // move errors are not shown
    }
  };

  const runMenuAction = (action: MenuAction, target: MenuTarget) => {
    setMenu(null);
    switch (action) {
      case 'new-folder':
        setFolderDialog({ folder: null, parentId: null });
        break;
      case 'new-session':
        setSessionDialog({ session: null, folderId: null });
        break;
      case 'add-session':
        if (target.kind === 'folder') setSessionDialog({ session: null, folderId: target.folder.id });
        break;
      case 'add-subfolder':
        if (target.kind === 'folder') setFolderDialog({ folder: null, parentId: target.folder.id });
        break;
      case 'toggle-select':
        if (target.kind === 'folder') setSelectedFolders((ids) => toggleInOrder(ids, target.folder.id));
        if (target.kind === 'session') setSelectedSessions((ids) => toggleInOrder(ids, target.session.id));
        break;
      case 'rename-folder':
        if (target.kind === 'folder') setFolderDialog({ folder: target.folder, parentId: null });
        break;
      case 'delete-folder':
        if (target.kind === 'folder') setFolderToDelete(target.folder);
        break;
      case 'connect':
        if (target.kind === 'session') openSession(target.session);
        break;
      case 'edit-session':
        if (target.kind === 'session') setSessionDialog({ session: target.session, folderId: null });
        break;
      case 'move-session':
        if (target.kind === 'session') setMoveSession(target.session);
        break;
      case 'delete-session':
        if (target.kind === 'session') deleteOne(target.session);
        break;
      case 'select-all':
        setSelectedSessions(dataStore.getState().sessions.map((s) => s.id));
        break;
      case 'deselect-all':
        clearSelection();
        break;
      case 'move-selected':
        setMoveMulti(true);
        break;
      case 'delete-selected':
        deleteSelected();
        break;
      case 'import':
        setImportOpen(true);
        break;
      case 'export-csv':
        void exportFlows.current?.exportSessionsCsv();
        break;
      case 'export-native':
        exportFlows.current?.startNativeExport();
        break;
      case 'export-folder-csv':
        if (target.kind === 'folder') void exportFlows.current?.exportFolderCsv(target.folder.id);
        break;
      case 'export-folder-native':
        if (target.kind === 'folder') exportFlows.current?.startNativeExport(target.folder);
        break;
    }
  };

  const label = selectionLabel(selectedFolders.length, selectedSessions.length);

  return (
    <div className="session-sidebar" onContextMenu={(e) => openMenu(e, { kind: 'empty' })}>
      <div className="sidebar-header">Tarnowick</div>
      <div className="sidebar-search">
        <span className="sidebar-search-icon">
          <SearchIcon size={12} />
        </span>
        <input
          type="text"
          placeholder="Search sessions..."
          value={searchQuery}
          onChange={(e) => dataStore.getState().setSearchQuery(e.target.value)}
        />
      </div>
      <div
        className="sidebar-content"
        data-testid="sidebar-content"
        onContextMenu={(e) => openMenu(e, { kind: 'empty' })}
      >
        <SessionTree
          parentId={null}
          depth={0}
          searchQuery={searchQuery}
          expanded={expanded}
          onToggleFolder={toggleFolder}
          onContextMenu={openMenu}
          onOpenSession={openSession}
          dragItem={dragItem}
          setDragItem={setDragItem}
          dropTarget={dropTarget}
          setDropTarget={setDropTarget}
          onDrop={handleDrop}
          credentialStatuses={credentialStatuses}
          selectedSessions={selectedSessions}
          selectedFolders={selectedFolders}
          onToggleSessionSelect={(id) => setSelectedSessions((ids) => toggleInOrder(ids, id))}
          onToggleFolderSelect={(id) => setSelectedFolders((ids) => toggleInOrder(ids, id))}
          multiSelect={multiSelect}
        />
      </div>
      {multiSelect && (
        <div className="sidebar-selection-bar">
          <span className="sidebar-selection-label">{label} selected</span>
          <div className="sidebar-selection-actions">
            <button
              type="button"
              className="btn btn-sm"
              title="Export selected"
              onClick={(e) => openExportMenu(e, 'above')}
            >
              Export
            </button>
            {selectedFolders.length === 0 && (
              <>
                <button type="button" className="btn btn-sm" title="Move to Folder" onClick={() => setMoveMulti(true)}>
                  Move
                </button>
                <button type="button" className="btn btn-sm btn-danger" title="Delete selected" onClick={deleteSelected}>
                  Delete
                </button>
              </>
            )}
            <button type="button" className="btn btn-sm btn-ghost" title="Cancel selection" onClick={clearSelection}>
              ×
            </button>
          </div>
        </div>
      )}
      <div className="sidebar-footer">
        <button
          type="button"
          className="btn btn-sm btn-primary sidebar-add-btn"
          onClick={() => setSessionDialog({ session: null, folderId: null })}
        >
          + Add Server
        </button>
        <button type="button" className="btn-icon" title="Import Sessions" onClick={() => setImportOpen(true)}>
          <ImportIcon />
        </button>
        <button type="button" className="btn-icon" title="Export Sessions" onClick={(e) => openExportMenu(e, 'below')}>
          <ExportIcon />
        </button>
        <button
          type="button"
          className="btn-icon"
          title="Settings"
          onClick={() => settingsStore.getState().toggleSettings()}
        >
          <SettingsIcon />
        </button>
        <button
          type="button"
          className="btn-icon panel-minimize-btn"
          title="Hide sidebar"
          onClick={() => dispatchAppEvent('tarnowick:toggle-sidebar')}
        >
          <HideIcon />
        </button>
      </div>

      {menu && (
        <div
          ref={menuRef}
          className="context-menu"
          role="menu"
          style={{ left: menu.x, top: menu.y }}
          onClick={(e) => e.stopPropagation()}
          onContextMenu={(e) => {
            e.preventDefault();
            e.stopPropagation();
          }}
        >
          {menuEntries(menu.target, { sessions: selectedSessions, folders: selectedFolders }).map((entry, i) =>
            entry === 'separator' ? (
              <div key={i} className="context-menu-separator" />
            ) : (
              <button
                key={i}
                type="button"
                role="menuitem"
                className={`context-menu-item${entry.danger ? ' context-menu-item--danger' : ''}`}
                onClick={() => runMenuAction(entry.action, menu.target)}
              >
                {entry.label}
              </button>
            ),
          )}
        </div>
      )}

      {sessionDialog && (
        <SessionDialog
          session={sessionDialog.session}
          folderId={sessionDialog.folderId}
          onClose={() => {
            setSessionDialog(null);
            void refreshStatuses();
          }}
        />
      )}
      {folderDialog && (
        <FolderDialog
          folder={folderDialog.folder}
          parentId={folderDialog.parentId}
          onClose={() => setFolderDialog(null)}
        />
      )}
      {moveSession && (
        <MoveToFolderDialog
          name={moveSession.name}
          currentFolderId={moveSession.folder_id}
          onSelect={moveTo}
          onClose={() => setMoveSession(null)}
        />
      )}
      {moveMulti && !moveSession && (
        <MoveToFolderDialog
          name={`${selectedSessions.length} sessions`}
          currentFolderId={null}
          onSelect={moveTo}
          onClose={() => setMoveMulti(false)}
        />
      )}
      {folderToDelete && (
        <Modal
          title="Delete Folder"
          onClose={() => setFolderToDelete(null)}
          style={{ maxWidth: 400 }}
        >
          <p className="confirm-message">
            What would you like to do with the sessions inside <strong>“{folderToDelete.name}”</strong>?
          </p>
          <div className="delete-folder-choices">
            <button type="button" className="btn btn-sm" onClick={() => deleteFolder(folderToDelete, false)}>
              Keep sessions (move to root)
            </button>
            <button
              type="button"
              className="btn btn-sm btn-danger"
              onClick={() => {
                const folder = folderToDelete;
                setConfirmation({
                  title: 'Delete Folder & Sessions',
                  message: `This will permanently delete all sessions in "${folder.name}". Continue?`,
                  confirmLabel: 'Delete',
                  action: () => void deleteFolder(folder, true),
                });
              }}
            >
              Delete sessions too
            </button>
          </div>
        </Modal>
      )}
      {importOpen && (
        <ImportDialogSlot
          onClose={() => setImportOpen(false)}
          onImportComplete={() => {
            void dataStore.getState().loadData();
            void refreshStatuses();
          }}
        />
      )}
      <ExportFlowsSlot
        ref={exportFlows}
        selectedSessions={selectedSessions}
        selectedFolders={selectedFolders}
        onClearSelection={clearSelection}
      />
      {confirmation && (
        <ConfirmDialog
          title={confirmation.title}
          message={confirmation.message}
          confirmLabel={confirmation.confirmLabel}
          onConfirm={confirmation.action}
          onClose={() => setConfirmation(null)}
        />
      )}
    </div>
  );
}

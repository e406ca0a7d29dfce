import type { DragEvent, MouseEvent } from 'react';
import { tabStore } from '../app/stores/tabStore';
import { dataStore } from '../app/stores/dataStore';
import type { Folder, Session } from '../app/records';
import { CheckIcon, FolderIcon, KeyIcon, LockIcon, ServerIcon } from './icons';
import {
  DEFAULT_FOLDER_COLOR,
  buildLevel,
  dropTargetFor,
  isFolderOpen,
  type DragItem,
  type DropTarget,
  type MenuTarget,
} from './treeRules';

export type DropRow = { type: 'session'; session: Session } | { type: 'folder'; folder: Folder };

export interface SessionTreeProps {
  parentId: string | null;
  depth: number;
  searchQuery: string;
  expanded: ReadonlySet<string>;
  onToggleFolder: (id: string) => void;
  onContextMenu: (event: MouseEvent, target: MenuTarget) => void;
  onOpenSession: (session: Session) => void;
  dragItem: DragItem | null;
  setDragItem: (item: DragItem | null) => void;
  dropTarget: DropTarget | null;
  setDropTarget: (target: DropTarget | null) => void;
  onDrop: (row: DropRow, levelId: string | null) => void;
  credentialStatuses: Record<string, boolean>;
  selectedSessions: readonly string[];
  selectedFolders: readonly string[];
  onToggleSessionSelect: (id: string) => void;
  onToggleFolderSelect: (id: string) => void;
  multiSelect: boolean;
}

function CredentialIcon({ session, saved }: { session: Session; saved: boolean }) {
  if (session.auth_method.type === 'PrivateKey') {
    return (
      <span className="credential-icon" title="Key authentication">
        <KeyIcon />
      </span>
    );
  }
  return saved ? (
    <span className="credential-icon" title="Password saved">
      <LockIcon open={false} />
    </span>
  ) : (
    <span className="credential-icon" title="Password not set" style={{ opacity: 0.6 }}>
      <LockIcon open />
    </span>
  );
}

function SelectCheck({ checked, onClick }: { checked: boolean; onClick: (e: MouseEvent) => void }) {
  return (
    <span
      className={`session-select-check${checked ? ' session-select-check--checked' : ''}`}
      role="checkbox"
      aria-checked={checked}
      onClick={onClick}
    >
      {checked && <CheckIcon />}
    </span>
  );
}

export function SessionTree(props: SessionTreeProps) {
  const { parentId, depth, searchQuery } = props;
  const folders = dataStore((s) => s.folders);
  const sessions = dataStore((s) => s.sessions);
  const level = buildLevel(folders, sessions, parentId, searchQuery);
  const indent = 10 + 14 * depth;

  const dragHandlers = (type: 'session' | 'folder', id: string, row: DropRow) => ({
    draggable: true,
    onDragStart: (e: DragEvent) => {
      e.dataTransfer.effectAllowed = 'move';
      e.dataTransfer.setData('text/plain', id);
      props.setDragItem({ type, id });
    },
    onDragEnd: () => {
      props.setDragItem(null);
      props.setDropTarget(null);
    },
    onDragOver: (e: DragEvent) => {
      e.preventDefault();
      e.dataTransfer.dropEffect = 'move';
      const next = dropTargetFor(props.dragItem, type, id);
      if (props.dropTarget?.type !== next.type || props.dropTarget.id !== next.id) props.setDropTarget(next);
    },
    onDragLeave: () => props.setDropTarget(null),
    onDrop: (e: DragEvent) => {
      e.preventDefault();
      e.stopPropagation();
      props.onDrop(row, parentId);
    },
  });

  const rowClass = (base: string, type: 'session' | 'folder', id: string, selected: boolean) => {
    const classes = [base];
    if (selected) classes.push('session-item--selected');
    if (props.dragItem?.type === type && props.dragItem.id === id) classes.push('session-item--dragging');
    const t = props.dropTarget;
    if (t && t.id === id) {
      if (t.type === 'folder-into' && type === 'folder') classes.push('session-item--drop-into');
      else if ((t.type === 'folder' && type === 'folder') || (t.type === 'session' && type === 'session'))
        classes.push('session-item--drop-above');
    }
    return classes.join(' ');
  };

  return (
    <>
      {level.folders.map((folder) => {
        const open = isFolderOpen(folder.id, props.expanded, searchQuery);
        const selected = props.selectedFolders.includes(folder.id);
        return (
          <div key={folder.id} className="session-tree-folder">
            <div
              className={rowClass('folder-item', 'folder', folder.id, selected)}
              style={{ paddingLeft: indent }}
              data-testid={`folder-${folder.id}`}
              onClick={() => props.onToggleFolder(folder.id)}
              onContextMenu={(e) => {
                e.preventDefault();
                e.stopPropagation();
                props.onContextMenu(e, { kind: 'folder', folder });
              }}
              {...dragHandlers('folder', folder.id, { type: 'folder', folder })}
            >
              {props.multiSelect && (
                <SelectCheck
                  checked={selected}
                  onClick={(e) => {
                    e.stopPropagation();
                    props.onToggleFolderSelect(folder.id);
                  }}
                />
              )}
              <span className="folder-dot" style={{ background: folder.color || DEFAULT_FOLDER_COLOR }} />
              <FolderIcon />
              <span className="session-item-name">{folder.name}</span>
              <span className="folder-chevron">{open ? '▾' : '▸'}</span>
            </div>
            {open && <SessionTree {...props} parentId={folder.id} depth={depth + 1} />}
          </div>
        );
      })}
      {level.sessions.map((session) => {
        const selected = props.selectedSessions.includes(session.id);
        return (
          <div
            key={session.id}
            className={rowClass('session-item', 'session', session.id, selected)}
            style={{ paddingLeft: indent }}
            data-testid={`session-${session.id}`}
            onClick={() => {
              if (props.multiSelect) props.onToggleSessionSelect(session.id);
            }}
            onDoubleClick={() => props.onOpenSession(session)}
            onContextMenu={(e) => {
              e.preventDefault();
              e.stopPropagation();
              props.onContextMenu(e, { kind: 'session', session });
            }}
            {...dragHandlers('session', session.id, { type: 'session', session })}
          >
            {props.multiSelect && (
              <SelectCheck
                checked={selected}
                onClick={(e) => {
                  e.stopPropagation();
                  props.onToggleSessionSelect(session.id);
                }}
              />
            )}
            <ServerIcon />
            <CredentialIcon session={session} saved={props.credentialStatuses[session.id] === true} />
            <span className="session-item-name">{session.name}</span>
            <span className="session-item-badge">{session.host}</span>
          </div>
        );
      })}
    </>
  );
}

export function openSessionTab(session: Session): void {
  tabStore.getState().openTab(session);
}

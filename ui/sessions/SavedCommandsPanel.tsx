import { useEffect, useRef, useState, type KeyboardEvent } from 'react';
import { v4 as uuidv4 } from 'uuid';
import * as api from '../app/backendApi';
import { dataStore } from '../app/stores/dataStore';
import { tabStore } from '../app/stores/tabStore';
import type { SavedCommand } from '../app/records';
import { SearchIcon } from '../app/widgets/icons';
import { focusTerminal } from '../app/terminalFocus';
import { CommandForm, type CommandFormFields } from './CommandForm';
import { CommandPresets } from './CommandPresets';
import {
  UNCATEGORIZED,
  base64Utf8,
  groupCommands,
  planLibraryAdd,
  visibleCommands,
  type CommandScope,
} from './commandRules';
import { ChevronIcon, CopyIcon, DeleteIcon, EditIcon, FolderIcon, TerminalIcon } from './icons';
import { bySortOrder } from './treeRules';

const EMPTY_FIELDS: CommandFormFields = { command: '', description: '', scope: 'global', category: '' };
const FLASH_MS = 1500;

/** Sends the text to the connection as it stands. */
export async function pasteCommand(tabId: string, text: string): Promise<boolean> {
  await api.sshWrite(tabId, base64Utf8(text));
  return true;
}

export function SavedCommandsPanel({ tabId }: { tabId: string }) {
  const tab = tabStore((s) => s.tabs.find((t) => t.id === tabId));
  const sessions = dataStore((s) => s.sessions);
  const savedCommands = dataStore((s) => s.savedCommands);
  const commandCategories = dataStore((s) => s.commandCategories);
  const currentSessionId = tab?.session_id ?? null;
  const currentSession = sessions.find((s) => s.id === currentSessionId) ?? null;
  const sessionName = currentSession?.name ?? null;

  const [scope, setScopeState] = useState<CommandScope>('all');
  const [search, setSearchState] = useState('');
  const [editing, setEditing] = useState<string | null>(null);
  const [fields, setFieldsState] = useState<CommandFormFields>(EMPTY_FIELDS);
  const [deletePending, setDeletePending] = useState<string | null>(null);
  const [flash, setFlashState] = useState<{ text: string; serial: number } | null>(null);
  const [presetsOpen, setPresetsOpen] = useState(false);
  const [libraryExpanded, setLibraryExpanded] = useState<Set<string>>(() => new Set());
  const [librarySelected, setLibrarySelected] = useState<string[]>([]);
  const [librarySearch, setLibrarySearch] = useState('');
  const [expandedGroups, setExpandedGroups] = useState<Set<string>>(() => new Set([UNCATEGORIZED]));
  const [managerOpen, setManagerOpen] = useState(false);
  const [newCategory, setNewCategory] = useState('');
  const [renaming, setRenaming] = useState<{ id: string; text: string } | null>(null);
  const [draggedCard, setDraggedCard] = useState<string | null>(null);
  const [dropGroup, setDropGroup] = useState<string | null>(null);
  const flashTimer = useRef<ReturnType<typeof setTimeout> | null>(null);

  useEffect(
    () => () => {
      if (flashTimer.current) clearTimeout(flashTimer.current);
    },
    [],
  );

  const showFlash = (text: string) => {
    if (flashTimer.current) clearTimeout(flashTimer.current);
    setFlashState((prev) => ({ text, serial: (prev?.serial ?? 0) + 1 }));
    flashTimer.current = setTimeout(() => setFlashState(null), FLASH_MS);
  };

  const setScope = (next: CommandScope) => {
    setScopeState(next);
    setDeletePending(null);
  };
  const setSearch = (next: string) => {
    setSearchState(next);
    setDeletePending(null);
  };
  const setFields = (patch: Partial<CommandFormFields>) => setFieldsState((f) => ({ ...f, ...patch }));

  const visible = visibleCommands(savedCommands, scope, currentSessionId, search);
  const groups = groupCommands(visible, commandCategories);
  const sortedCategories = bySortOrder(commandCategories);
  const connected = tab?.status === 'connected';

  const openAdd = () => {
    setFieldsState({ ...EMPTY_FIELDS, scope: scope === 'session' && currentSessionId !== null ? 'session' : 'global' });
    setEditing('new');
  };
  const openEdit = (command: SavedCommand) => {
    setFieldsState({
      command: command.command,
      description: command.description,
      scope: command.session_id !== null ? 'session' : 'global',
      category: command.category ?? '',
    });
    setEditing(command.id);
  };
  const closeForm = () => {
    setEditing(null);
    setFieldsState(EMPTY_FIELDS);
  };

  const saveForm = async () => {
    if (fields.command.trim() === '' || editing === null) return;
    const existing = editing === 'new' ? undefined : savedCommands.find((c) => c.id === editing);
    const category = fields.category.trim();
    const record: SavedCommand = {
      id: editing === 'new' ? uuidv4() : editing,
      command: fields.command.trim(),
      description: fields.description.trim(),
      session_id: fields.scope === 'session' ? currentSessionId : null,
      category: category === '' ? null : category,
      sort_order: editing === 'new' ? savedCommands.length : (existing?.sort_order ?? 0),
    };
    try {
      await dataStore.getState().saveCommand(record);
      closeForm();
    } catch {
      // the form stays open with its text
    }
  };

  const paste = async (command: SavedCommand) => {
    try {
      if (await pasteCommand(tabId, command.command)) {
        showFlash('Pasted!');
        // Enter then runs the command in the terminal instead of pressing Paste again
        focusTerminal(tabId);
      }
    } catch (e) {
      console.error('Failed to paste to terminal:', e);
      showFlash('Paste failed');
    }
  };
  const copy = async (command: SavedCommand) => {
    try {
      await navigator.clipboard.writeText(command.command);
      showFlash('Copied!');
    } catch {
      showFlash('Copy failed');
    }
  };

  const dropOnGroup = async (groupName: string, dataId: string) => {
    const id = dataId !== '' ? dataId : draggedCard;
    setDraggedCard(null);
    setDropGroup(null);
    const command = savedCommands.find((c) => c.id === id);
    if (!command) return;
    try {
      await dataStore
        .getState()
        .saveCommand({ ...command, category: groupName === UNCATEGORIZED ? null : groupName });
    } catch (e) {
      console.error('Failed to move command:', e);
      showFlash('Move failed');
    }
  };

  const renameCategory = async (id: string, text: string) => {
    const record = commandCategories.find((c) => c.id === id);
    const name = text.trim();
    if (!record || name === '') return;
    try {
      if (name !== record.name) {
        const store = dataStore.getState();
        await Promise.all(
          savedCommands.filter((c) => c.category === record.name).map((c) => store.saveCommand({ ...c, category: name })),
        );
        await store.saveCategory({ ...record, name });
      }
      setRenaming((r) => (r && r.id === id ? null : r));
      showFlash('Category renamed');
    } catch (e) {
      console.error('Failed to rename category:', e);
      showFlash('Rename failed');
    }
  };

  const addCategory = async () => {
    const name = newCategory.trim();
    if (name === '') return;
    try {
      await dataStore.getState().saveCategory({ id: uuidv4(), name, sort_order: commandCategories.length });
      setNewCategory('');
    } catch {
      // not shown
    }
  };

  const closeLibrary = () => {
    setPresetsOpen(false);
    setLibrarySelected([]);
    setLibrarySearch('');
  };
  const addFromLibrary = async () => {
    const records = planLibraryAdd(librarySelected, dataStore.getState().savedCommands);
    try {
      for (const record of records) await dataStore.getState().saveCommand(record);
    } catch {
      return; // the view stays open with the entries before the failure saved
    }
    closeLibrary();
    setLibraryExpanded(new Set());
  };

  const toggleSet = (setter: typeof setExpandedGroups, name: string) =>
    setter((prev) => {
      const next = new Set(prev);
      if (next.has(name)) next.delete(name);
      else next.add(name);
      return next;
    });

  const formProps = {
    fields,
    setFields,
    currentSessionId,
    currentSessionName: sessionName,
    categories: sortedCategories,
    onSave: () => void saveForm(),
    onCancel: closeForm,
  };

  return (
    <div className="commands-panel">
      <div className="commands-header-row1">
        <span className="commands-title">
          Commands <span className="commands-count">{visible.length}</span>
        </span>
        <div className="commands-header-actions">
          <button
            type="button"
            className={`btn btn-sm btn-ghost${presetsOpen ? ' commands-header-btn--active' : ''}`}
            title="Browse preset commands"
            onClick={() => {
              if (presetsOpen) setPresetsOpen(false);
              else {
                setPresetsOpen(true);
                setManagerOpen(false);
              }
            }}
          >
            Presets
          </button>
          <button
            type="button"
            className={`btn btn-sm btn-ghost${managerOpen ? ' commands-header-btn--active' : ''}`}
            title="Manage categories"
            onClick={() => {
              if (managerOpen) setManagerOpen(false);
              else {
                setManagerOpen(true);
                setPresetsOpen(false);
              }
            }}
          >
            Categories
          </button>
          <button type="button" className="btn btn-sm btn-primary commands-add-btn" disabled={editing !== null} onClick={openAdd}>
            Add
          </button>
        </div>
      </div>

      {presetsOpen ? (
        <CommandPresets
          savedCommands={savedCommands}
          search={librarySearch}
          setSearch={setLibrarySearch}
          expanded={libraryExpanded}
          toggleExpanded={(name) => toggleSet(setLibraryExpanded, name)}
          selected={librarySelected}
          setSelected={setLibrarySelected}
          onAdd={() => void addFromLibrary()}
          onBack={closeLibrary}
        />
      ) : (
        <>
          <div className="commands-scope">
            {(
              [
                ['all', 'All'],
                ['global', 'Global'],
                ['session', sessionName ?? 'Session'],
              ] as const
            ).map(([value, label]) => (
              <button
                key={value}
                type="button"
                className={`commands-scope-pill${scope === value ? ' commands-scope-pill--active' : ''}`}
                onClick={() => setScope(value)}
              >
                {label}
              </button>
            ))}
          </div>
          <div className="commands-search">
            <SearchIcon size={12} />
            <input
              type="text"
              placeholder="Search commands..."
              value={search}
              onChange={(e) => setSearch(e.target.value)}
            />
            {search !== '' && (
              <>
                <span className="commands-search-count">
                  {visible.length} {visible.length === 1 ? 'match' : 'matches'}
                </span>
                <button type="button" className="commands-search-clear" onClick={() => setSearch('')}>
                  ×
                </button>
              </>
            )}
          </div>

          {managerOpen && (
            <div className="commands-category-manager">
              <div className="commands-category-manager-header">
                <span>Manage Categories</span>
                <button type="button" className="btn btn-sm" onClick={() => setManagerOpen(false)}>
                  Done
                </button>
              </div>
              {sortedCategories.map((category) =>
                renaming?.id === category.id ? (
                  <div key={category.id} className="commands-category-manager-edit">
                    <input
                      type="text"
                      autoFocus
                      value={renaming.text}
                      onChange={(e) => setRenaming({ id: category.id, text: e.target.value })}
                      onKeyDown={(e: KeyboardEvent) => {
                        if (e.key === 'Enter' && renaming.text.trim() !== '') void renameCategory(category.id, renaming.text);
                        if (e.key === 'Escape') setRenaming(null);
                      }}
                    />
                    <button
                      type="button"
                      className="btn btn-sm btn-primary"
                      onClick={() => void renameCategory(category.id, renaming.text)}
                    >
                      Save
                    </button>
                    <button type="button" className="btn btn-sm" onClick={() => setRenaming(null)}>
                      Cancel
                    </button>
                  </div>
                ) : (
                  <div key={category.id} className="commands-category-manager-row">
                    <FolderIcon />
                    <span className="commands-category-manager-name">{category.name}</span>
                    <span className="commands-count">
                      {savedCommands.filter((c) => c.category === category.name).length}
                    </span>
                    <button
                      type="button"
                      className="btn-icon"
                      title="Rename"
                      onClick={() => setRenaming({ id: category.id, text: category.name })}
                    >
                      <EditIcon />
                    </button>
                    <button
                      type="button"
                      className="btn-icon commands-danger"
                      title="Delete category"
                      onClick={() => void dataStore.getState().deleteCategory(category.id).catch(() => undefined)}
                    >
                      <DeleteIcon />
                    </button>
                  </div>
                ),
              )}
              <div className="commands-category-manager-add">
                <input
                  type="text"
                  placeholder="New category name..."
                  value={newCategory}
                  onChange={(e) => setNewCategory(e.target.value)}
                  onKeyDown={(e) => {
                    if (e.key === 'Enter') void addCategory();
                  }}
                />
                <button
                  type="button"
                  className="btn btn-sm"
                  disabled={newCategory.trim() === ''}
                  onClick={() => void addCategory()}
                >
                  Add
                </button>
              </div>
            </div>
          )}

          {flash && (
            <div key={flash.serial} className="commands-flash" role="status">
              {flash.text}
            </div>
          )}

          {editing === 'new' && (
            <CommandForm
              radioName="scope"
              descriptionPlaceholder="Description (e.g., Restart nginx)"
              commandPlaceholder="Command (e.g., sudo systemctl restart nginx)"
              {...formProps}
            />
          )}

          {visible.length === 0 && editing !== 'new' ? (
            <div className="commands-empty">
              <TerminalIcon size={24} />
              {search.trim() !== '' ? (
                <span>No commands match your search</span>
              ) : (
                <>
                  <span>No saved commands yet</span>
                  <button type="button" className="btn btn-sm btn-primary" onClick={openAdd}>
                    Save your first command
                  </button>
                </>
              )}
            </div>
          ) : (
            <div className="commands-cards">
              {groups.map((group) => {
                const open = expandedGroups.has(group.name);
                return (
                  <div key={group.name} className="commands-category">
                    <div
                      className={`commands-category-header${dropGroup === group.name ? ' commands-category-header--drop-target' : ''}`}
                      onClick={() => toggleSet(setExpandedGroups, group.name)}
                      onDragOver={(e) => {
                        e.preventDefault();
                        if (dropGroup !== group.name) setDropGroup(group.name);
                      }}
                      onDragLeave={() => setDropGroup(null)}
                      onDrop={(e) => {
                        e.preventDefault();
                        void dropOnGroup(group.name, e.dataTransfer.getData('text/plain'));
                      }}
                    >
                      <span className={`commands-chevron${open ? ' commands-chevron--open' : ''}`}>
                        <ChevronIcon />
                      </span>
                      <FolderIcon />
                      <span className="commands-category-name">{group.name}</span>
                      <span className="commands-count">{group.commands.length}</span>
                    </div>
                    {open &&
                      group.commands.map((command) =>
                        editing === command.id ? (
                          <CommandForm
                            key={command.id}
                            radioName={`scope-${command.id}`}
                            descriptionPlaceholder="Description"
                            commandPlaceholder="Command"
                            {...formProps}
                          />
                        ) : (
                          <div
                            key={command.id}
                            className={`commands-card${draggedCard === command.id ? ' commands-card--dragging' : ''}`}
                            draggable
                            onDragStart={(e) => {
                              e.dataTransfer.setData('text/plain', command.id);
                              setDraggedCard(command.id);
                            }}
                            onDragEnd={() => {
                              setDraggedCard(null);
                              setDropGroup(null);
                            }}
                          >
                            <div className="commands-card-top">
                              <span className="commands-card-description">
                                {command.description === '' ? '(no description)' : command.description}
                              </span>
                              {command.session_id !== null ? (
                                <span className="commands-badge commands-badge--session">
                                  {sessions.find((s) => s.id === command.session_id)?.name ?? 'Session'}
                                </span>
                              ) : (
                                <span className="commands-badge commands-badge--global">Global</span>
                              )}
                            </div>
                            <code className="commands-card-command" title={command.command}>
                              {command.command}
                            </code>
                            <div className="commands-card-actions">
                              {deletePending === command.id ? (
                                <>
                                  <span className="commands-card-confirm">Delete?</span>
                                  <button
                                    type="button"
                                    className="btn btn-sm btn-danger"
                                    onClick={() => {
                                      setDeletePending(null);
                                      void dataStore.getState().deleteCommand(command.id).catch(() => undefined);
                                    }}
                                  >
                                    Yes
                                  </button>
                                  <button type="button" className="btn btn-sm" onClick={() => setDeletePending(null)}>
                                    No
                                  </button>
                                </>
                              ) : (
                                <>
                                  <button
                                    type="button"
                                    className="btn btn-sm btn-primary"
                                    disabled={!connected}
                                    title={connected ? 'Paste to terminal' : 'Connect to a session first'}
                                    onClick={() => void paste(command)}
                                  >
                                    Paste
                                  </button>
                                  <button type="button" className="btn-icon" title="Copy to clipboard" onClick={() => void copy(command)}>
                                    <CopyIcon />
                                  </button>
                                  <button type="button" className="btn-icon" title="Edit" onClick={() => openEdit(command)}>
                                    <EditIcon />
                                  </button>
                                  <button
                                    type="button"
                                    className="btn-icon commands-danger"
                                    title="Delete"
                                    onClick={() => setDeletePending(command.id)}
                                  >
                                    <DeleteIcon />
                                  </button>
                                </>
                              )}
                            </div>
                          </div>
                        ),
                      )}
                  </div>
                );
              })}
            </div>
          )}
        </>
      )}
    </div>
  );
}

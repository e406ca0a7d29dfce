// Pure rules of the saved-commands panel: visibility, grouping, paste encoding, library adding.
import { v4 as uuidv4 } from 'uuid';
import type { CommandCategory, SavedCommand } from '../app/records';
import { COMMAND_LIBRARY, type LibraryCategory, type LibraryEntry } from './commandLibrary';
import { bySortOrder } from './treeRules';

export type CommandScope = 'all' | 'global' | 'session';
export const UNCATEGORIZED = 'Uncategorized';

export function visibleCommands(
  commands: readonly SavedCommand[],
  scope: CommandScope,
  currentSessionId: string | null,
  search: string,
): SavedCommand[] {
  let list = commands.filter((c) => {
    const bound = c.session_id !== null;
    const mine = bound && currentSessionId !== null && c.session_id === currentSessionId;
    if (scope === 'global') return !bound;
    if (scope === 'session') return mine;
    return !bound || mine;
  });
  if (search.trim() !== '') {
    const q = search.toLowerCase();
    list = list.filter((c) => c.command.toLowerCase().includes(q) || c.description.toLowerCase().includes(q));
  }
  return bySortOrder(list);
}

export interface CommandGroup {
  name: string;
  commands: SavedCommand[];
  /** The category record the group stands for, if any. */
  record: CommandCategory | null;
}

export function groupCommands(visible: readonly SavedCommand[], categories: readonly CommandCategory[]): CommandGroup[] {
  const groups = new Map<string, CommandGroup>();
  for (const record of categories) {
    if (!groups.has(record.name)) groups.set(record.name, { name: record.name, commands: [], record });
  }
  for (const command of visible) {
    const name = command.category ? command.category : UNCATEGORIZED;
    let group = groups.get(name);
    if (!group) {
      group = { name, commands: [], record: null };
      groups.set(name, group);
    }
    group.commands.push(command);
  }
  const all = [...groups.values()];
  const rest = all.filter((g) => g.name !== UNCATEGORIZED);
  const withRecord = rest
    .filter((g) => g.record !== null)
    .map((g, index) => ({ g, index }))
    .sort((a, b) => a.g.record!.sort_order - b.g.record!.sort_order || a.index - b.index)
    .map(({ g }) => g);
  const withoutRecord = rest.filter((g) => g.record === null).sort((a, b) => a.name.localeCompare(b.name));
  return [...withRecord, ...withoutRecord, ...all.filter((g) => g.name === UNCATEGORIZED)];
}

/** Standard padded base64 of the UTF-8 bytes of the text. */
export function base64Utf8(text: string): string {
  const bytes = new TextEncoder().encode(text);
  let binary = '';
  for (let i = 0; i < bytes.length; i += 0x8000) {
    binary += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  }
  return btoa(binary);
}

export function presetKey(categoryName: string, index: number): string {
  return `${categoryName}:${index}`;
}

export interface MatchingCategory {
  category: LibraryCategory;
  /** Matching entries with their index within the category. */
  entries: { entry: LibraryEntry; index: number; key: string }[];
}

export function libraryMatches(search: string, library: readonly LibraryCategory[] = COMMAND_LIBRARY): MatchingCategory[] {
  const q = search.trim() === '' ? '' : search.toLowerCase();
  return library
    .map((category) => ({
      category,
      entries: category.entries
        .map((entry, index) => ({ entry, index, key: presetKey(category.name, index) }))
        .filter(
          ({ entry }) =>
            q === '' || entry.command.toLowerCase().includes(q) || entry.description.toLowerCase().includes(q),
        ),
    }))
    .filter((m) => m.entries.length > 0);
}

/** The records that adding the selected library keys saves, in selection order. */
export function planLibraryAdd(
  selectedKeys: readonly string[],
  saved: readonly SavedCommand[],
  library: readonly LibraryCategory[] = COMMAND_LIBRARY,
  newId: () => string = uuidv4,
): SavedCommand[] {
  const existing = new Set(saved.map((c) => c.command));
  const base = saved.length;
  const out: SavedCommand[] = [];
  for (const key of selectedKeys) {
    const colon = key.lastIndexOf(':');
    if (colon < 0) continue;
    const category = library.find((c) => c.name === key.slice(0, colon));
    const index = Number(key.slice(colon + 1));
    const entry = category && Number.isInteger(index) ? category.entries[index] : undefined;
    if (!category || !entry || existing.has(entry.command)) continue;
    out.push({
      id: newId(),
      command: entry.command,
      description: entry.description,
      session_id: null,
      category: category.name,
      sort_order: base + out.length,
    });
  }
  return out;
}

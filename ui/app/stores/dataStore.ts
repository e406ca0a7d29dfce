import { create } from 'zustand';
import * as api from '../backendApi';
import type { CommandCategory, Folder, SavedCommand, Session } from '../records';

interface DataState {
  sessions: Session[];
  folders: Folder[];
  savedCommands: SavedCommand[];
  commandCategories: CommandCategory[];
  loaded: boolean;
  searchQuery: string;
  loadData: () => Promise<void>;
  saveSession: (session: Session, password?: string | null) => Promise<void>;
  deleteSession: (id: string) => Promise<void>;
  saveFolder: (folder: Folder) => Promise<void>;
  deleteFolder: (id: string, deleteSessions: boolean) => Promise<void>;
  saveCommand: (command: SavedCommand) => Promise<void>;
  deleteCommand: (id: string) => Promise<void>;
  saveCategory: (category: CommandCategory) => Promise<void>;
  deleteCategory: (id: string) => Promise<void>;
  reorderSessions: (ignored: unknown, orderedIds: string[]) => Promise<void>;
  reorderFolders: (ignored: unknown, orderedIds: string[]) => Promise<void>;
  setSearchQuery: (text: string) => void;
  getFilteredSessions: () => Session[];
  getSessionsInFolder: (folderId: string | null) => Session[];
  getSubfolders: (parentId: string | null) => Folder[];
}

const bySortOrder = <T extends { sort_order: number }>(a: T, b: T) => a.sort_order - b.sort_order;

export const dataStore = create<DataState>()((set, get) => {
  // A failed command rejects to the caller and leaves the lists as they were.
  const thenReload = async (call: Promise<unknown>) => {
    await call;
    await get().loadData();
  };

  return {
    sessions: [],
    folders: [],
    savedCommands: [],
    commandCategories: [],
    loaded: false,
    searchQuery: '',

    loadData: async () => {
      try {
        const data = await api.getAllData();
        set({
          sessions: data.sessions,
          folders: data.folders,
          savedCommands: data.saved_commands ?? [],
          commandCategories: data.command_categories ?? [],
          loaded: true,
        });
      } catch (error) {
        console.error('Failed to load data:', error);
        set({ loaded: true });
      }
    },

    saveSession: (session, password) => thenReload(api.saveSession(session, password)),
    deleteSession: (id) => thenReload(api.deleteSession(id)),
    saveFolder: (folder) => thenReload(api.saveFolder(folder)),
    deleteFolder: (id, deleteSessions) => thenReload(api.deleteFolder(id, deleteSessions)),
    saveCommand: (command) => thenReload(api.saveCommand(command)),
    deleteCommand: (id) => thenReload(api.deleteCommand(id)),
    saveCategory: (category) => thenReload(api.saveCategory(category)),
    deleteCategory: (id) => thenReload(api.deleteCategory(id)),

    // One save after the other, so they reach the back end in order.
    reorderSessions: async (_ignored, orderedIds) => {
      for (const [index, id] of orderedIds.entries()) {
        const session = get().sessions.find((s) => s.id === id);
        if (session) await api.saveSession({ ...session, sort_order: index }, null);
      }
      await get().loadData();
    },
    reorderFolders: async (_ignored, orderedIds) => {
      for (const [index, id] of orderedIds.entries()) {
        const folder = get().folders.find((f) => f.id === id);
        if (folder) await api.saveFolder({ ...folder, sort_order: index });
      }
      await get().loadData();
    },

    setSearchQuery: (text) => set({ searchQuery: text }),

    getFilteredSessions: () => {
      const { sessions, searchQuery } = get();
      if (searchQuery.trim() === '') return sessions;
      const query = searchQuery.toLowerCase();
      return sessions.filter(
        (s) =>
          s.name.toLowerCase().includes(query) ||
          s.host.toLowerCase().includes(query) ||
          s.username.toLowerCase().includes(query),
      );
    },
    getSessionsInFolder: (folderId) =>
      get().sessions.filter((s) => s.folder_id === folderId).sort(bySortOrder),
    getSubfolders: (parentId) =>
      get().folders.filter((f) => f.parent_id === parentId).sort(bySortOrder),
  };
});

export const useDataStore = dataStore;

import { forwardRef, useImperativeHandle, useRef, useState } from 'react';
import * as api from '../app/backendApi';
import type { Folder, Session } from '../app/records';
import { save, writeTextFile } from '../app/shell';
import { dataStore } from '../app/stores/dataStore';
import { PasswordPrompt } from '../app/widgets/PasswordPrompt';
import { ExportAlert } from './ExportAlert';
import {
  buildSessionsCsv,
  collectFolderSessions,
  hasSelection,
  planNativeExport,
  selectedSessions,
  type NativeExportRequest,
} from './exportRules';

export interface ExportFlowsHandle {
  /** The given sessions, else the selection, else every session, as CSV. */
  exportSessionsCsv(sessions?: readonly Session[]): Promise<void>;
  /** The sessions of a folder's whole sub-tree as CSV. */
  exportFolderCsv(folderId: string): Promise<void>;
  /** Asks for the export password for one folder, the selection or the whole store. */
  startNativeExport(folder?: Folder): void;
}

export interface ExportFlowsProps {
  selectedSessions: readonly string[];
  selectedFolders: readonly string[];
  onClearSelection: () => void;
}

const NATIVE_EXPORT_FALLBACK = "Export failed. Make sure you've unlocked the app.";

/**
 * The two exports of the sidebar: the CSV file the page builds and the password-protected
 * file the back end builds, each written where the user picks in the save dialog. Renders
 * the export password prompt and the alert that tells why an export did not happen.
 */
export const ExportFlows = forwardRef<ExportFlowsHandle, ExportFlowsProps>(function ExportFlows(props, ref) {
  const [pendingNativeExport, setPendingNativeExport] = useState<NativeExportRequest | null>(null);
  const [exportAlert, setExportAlert] = useState<string | null>(null);
  // the selection as it is when a flow runs, not as it was when the handle was made
  const latest = useRef(props);
  latest.current = props;

  const exportSessionsCsv = async (given?: readonly Session[]) => {
    const { sessions, folders } = dataStore.getState();
    const selection = { sessions: latest.current.selectedSessions, folders: latest.current.selectedFolders };
    const usesSelection = given === undefined && hasSelection(selection);
    const chosen = given ?? (usesSelection ? selectedSessions(selection, sessions, folders) : sessions);
    if (chosen.length === 0) {
      setExportAlert('No sessions to export.');
      return;
    }
    const text = buildSessionsCsv(chosen, folders);
    try {
      const path = await save({ defaultPath: 'tarnowick-sessions.csv', filters: [{ name: 'CSV Files', extensions: ['csv'] }] });
      if (!path) return;
      await writeTextFile(path, text);
      if (usesSelection) latest.current.onClearSelection();
    } catch (error) {
      console.error('Failed to export sessions:', error);
      // a file the user asked for and did not get must not pass for written
      setExportAlert(typeof error === 'string' ? error : String(error));
    }
  };

  const runNativeExport = async (password: string) => {
    const request = pendingNativeExport;
    setPendingNativeExport(null);
    if (!request) return;
    try {
      const text = await api.exportNative(password, request.sessionIds, request.folderIds);
      const path = await save({
        defaultPath: request.fileName,
        filters: [{ name: 'Tarnowick Export', extensions: ['tarnowick'] }],
      });
      if (!path) return;
      await writeTextFile(path, text);
      if (request.clearSelection) latest.current.onClearSelection();
    } catch (error) {
      setExportAlert(typeof error === 'string' ? error : NATIVE_EXPORT_FALLBACK);
    }
  };

  useImperativeHandle(ref, () => ({
    exportSessionsCsv,
    exportFolderCsv: (folderId) => {
      const { sessions, folders } = dataStore.getState();
      return exportSessionsCsv(collectFolderSessions(folderId, sessions, folders));
    },
    startNativeExport: (folder) => {
      const { selectedSessions: sessions, selectedFolders: folders } = latest.current;
      setPendingNativeExport(planNativeExport(folder, { sessions, folders }));
    },
  }));

  return (
    <>
      <PasswordPrompt
        isOpen={pendingNativeExport !== null}
        onClose={() => setPendingNativeExport(null)}
        onConfirm={(password) => void runNativeExport(password)}
        title="Export Password"
        description="Choose a password to protect the exported file. Minimum 8 characters."
        minLength={8}
        confirmLabel="Export"
        requireConfirmation
      />
      {exportAlert !== null && <ExportAlert message={exportAlert} onClose={() => setExportAlert(null)} />}
    </>
  );
});

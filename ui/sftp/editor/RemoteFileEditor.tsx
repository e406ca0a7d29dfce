// Mount point of the remote file editor; the browser shows it while a file is open for editing.
export interface RemoteFileEditorProps {
  tabId: string;
  filePath: string;
  onClose: () => void;
  /** Whether the browser's SFTP session is ready and the terminal connected. */
  connected?: boolean;
}

export function RemoteFileEditor({ filePath, onClose }: RemoteFileEditorProps) {
  return (
    <div className="dialog-overlay" onMouseDown={(event) => event.target === event.currentTarget && onClose()}>
      <div className="dialog" role="dialog" aria-label={filePath}>
        <div className="dialog-header">
          <h2 className="dialog-title">{filePath.slice(filePath.lastIndexOf('/') + 1)}</h2>
          <button type="button" className="dialog-close" aria-label="Close" onClick={onClose}>
            ×
          </button>
        </div>
      </div>
    </div>
  );
}

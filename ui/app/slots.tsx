// Places where the components of other parts of the UI mount. Each renders nothing and calls
// no command until its component replaces it here; the props are the ones it will receive.

export type VaultMode = 'setup' | 'unlock';

export { SessionSidebar as SessionSidebarSlot } from '../sessions/SessionSidebar';

export { MasterPasswordScreen as MasterPasswordScreenSlot } from '../vault/MasterPasswordScreen';

export { HostKeyDialog as HostKeyDialogSlot } from '../terminal/HostKeyDialog';

export { TerminalView as TerminalViewSlot } from '../terminal/TerminalView';

export { MonitorStrip as MonitorStripSlot } from '../tools/MonitorStrip';

export { SftpPanel as SftpPanelSlot } from '../sftp/SftpPanel';

export { AiChatPanel as AiChatPanelSlot } from '../ai/AiChatPanel';

export { SavedCommandsPanel as SavedCommandsPanelSlot } from '../sessions/SavedCommandsPanel';

export { CrontabPanel as CrontabPanelSlot } from '../tools/CrontabPanel';

export { ProcessPanel as ProcessPanelSlot } from '../tools/ProcessPanel';

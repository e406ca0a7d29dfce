// Places where the components of other parts of the UI mount. Each renders nothing and calls
// no command until its component replaces it here; the props are the ones it will receive.
import type { HostKeyEvent } from './backendTypes';

export type VaultMode = 'setup' | 'unlock';

export { SessionSidebar as SessionSidebarSlot } from '../sessions/SessionSidebar';

export { MasterPasswordScreen as MasterPasswordScreenSlot } from '../vault/MasterPasswordScreen';

export function HostKeyDialogSlot(_props: { event: HostKeyEvent; waiting: number; onDone: () => void }): null {
  return null;
}

export function TerminalViewSlot(_props: { tabId: string; sessionId: string }): null {
  return null;
}

export function MonitorStripSlot(_props: { tabId: string }): null {
  return null;
}

export function SftpPanelSlot(_props: { tabId: string }): null {
  return null;
}

export function AiChatPanelSlot(_props: { tabId: string }): null {
  return null;
}

export { SavedCommandsPanel as SavedCommandsPanelSlot } from '../sessions/SavedCommandsPanel';

export function CrontabPanelSlot(_props: { tabId: string }): null {
  return null;
}

export function ProcessPanelSlot(_props: { tabId: string }): null {
  return null;
}

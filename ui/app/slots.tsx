// Places where the components of other parts of the UI mount. Each renders nothing and calls
// no command until its component replaces it here; the props are the ones it will receive.
//
// These mount in the unlocked window (MainScreen), which loads after the first screen; the
// master-password screen's slot is in firstScreenSlots.ts, so the entry bundle stays small.
// The sidebar and the host-key dialog come with the window's module; the terminal view
// (xterm.js and its stylesheet), the monitor strip and the tool panels load on first use.
// The files and AI panels come with the window's module too: each must listen from the same
// commit as the tab it belongs to (the files panel follows the terminal's directory from its
// first report; the AI panel takes an explain request handed over right after it mounts).

import { Suspense, lazy, type ComponentProps, type ComponentType, type JSX } from 'react';

/**
 * A slot whose component is loaded on first render, with the component's own props. It shows
 * nothing until the module is in; later renders get the loaded component at once.
 */
// `any`: the constraint must accept every component, whatever its props.
function lazySlot<C extends ComponentType<any>>(load: () => Promise<C>): (props: ComponentProps<C>) => JSX.Element {
  const Loaded = lazy(async () => ({ default: await load() }));
  return function LazySlot(props: ComponentProps<C>) {
    return (
      <Suspense fallback={null}>
        <Loaded {...props} />
      </Suspense>
    );
  };
}

export { SessionSidebar as SessionSidebarSlot } from '../sessions/SessionSidebar';

export { HostKeyDialog as HostKeyDialogSlot } from '../terminal/HostKeyDialog';

export const TerminalViewSlot = lazySlot(() => import('../terminal/TerminalView').then((m) => m.TerminalView));

export const MonitorStripSlot = lazySlot(() => import('../tools/MonitorStrip').then((m) => m.MonitorStrip));

export { SftpPanel as SftpPanelSlot } from '../sftp/SftpPanel';

export { AiChatPanel as AiChatPanelSlot } from '../ai/AiChatPanel';

export const SavedCommandsPanelSlot = lazySlot(() =>
  import('../sessions/SavedCommandsPanel').then((m) => m.SavedCommandsPanel),
);

export const CrontabPanelSlot = lazySlot(() => import('../tools/CrontabPanel').then((m) => m.CrontabPanel));

export const ProcessPanelSlot = lazySlot(() => import('../tools/ProcessPanel').then((m) => m.ProcessPanel));

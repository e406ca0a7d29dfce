// The unlocked window: sidebar, tabs, terminals and their tool panels, dialogs. A module of its
// own, loaded after the first screen, so the set-up and unlock screens do not wait for the
// page to parse all of it. Everything that must listen from a tab's first commit (the files
// and AI panels) is in here with the tab, so nothing is handed over across a load.

import '../styles/main-screen.css';
import type { HostKeyEvent } from './backendTypes';
import { ResizeHandle } from './ResizeHandle';
import { RightPanel } from './RightPanel';
import { SettingsDialog } from './settings/SettingsDialog';
import { ShortcutsDialog } from './settings/ShortcutsDialog';
import { HostKeyDialogSlot, MonitorStripSlot, SessionSidebarSlot, TerminalViewSlot } from './slots';
import { StartupNoticeBanner } from './StartupNoticeBanner';
import { StatusBar } from './StatusBar';
import { settingsStore } from './stores/settingsStore';
import { tabStore } from './stores/tabStore';
import { TabBar } from './TabBar';
import type { PanelResize } from './usePanelResize';
import { WelcomeScreen } from './WelcomeScreen';

export interface Notice {
  id: number;
  text: string;
}

export interface MainScreenProps {
  sidebar: PanelResize;
  rightPanel: PanelResize;
  notices: Notice[];
  onDismissNotice: (id: number) => void;
  showShortcuts: boolean;
  onCloseShortcuts: () => void;
  hostKeyQueue: HostKeyEvent[];
  onHostKeyDone: (answered: HostKeyEvent) => void;
}

export function MainScreen({
  sidebar,
  rightPanel,
  notices,
  onDismissNotice,
  showShortcuts,
  onCloseShortcuts,
  hostKeyQueue,
  onHostKeyDone,
}: MainScreenProps) {
  const showSettings = settingsStore((state) => state.showSettings);
  const tabs = tabStore((state) => state.tabs);
  const activeTabId = tabStore((state) => state.activeTabId);

  const activeTab = tabs.find((tab) => tab.id === activeTabId);
  const hostKeyHead = hostKeyQueue[0];

  return (
    <div className="app">
      <div
        className="sidebar-box"
        style={{ width: sidebar.collapsed ? 0 : sidebar.width, flexShrink: 0, overflow: 'hidden', height: '100%' }}
      >
        <SessionSidebarSlot />
      </div>
      <ResizeHandle
        panel={sidebar}
        side="left"
        expandTitle="Expand sidebar"
        resizeTitle="Drag to resize sidebar"
        showTitle="Show sidebar"
        hideTitle="Hide sidebar"
      />
      <div className="main">
        {notices.map((notice) => (
          <StartupNoticeBanner key={notice.id} text={notice.text} onDismiss={() => onDismissNotice(notice.id)} />
        ))}
        <TabBar />
        <div className="content">
          {activeTab ? (
            <>
              <div className="terminal-area">
                {tabs.map((tab) => (
                  <div
                    key={tab.id}
                    className="terminal-wrapper"
                    style={tab.id === activeTab.id ? undefined : { display: 'none' }}
                  >
                    <TerminalViewSlot tabId={tab.id} sessionId={tab.session_id} />
                    <MonitorStripSlot tabId={tab.id} />
                  </div>
                ))}
              </div>
              <ResizeHandle
                panel={rightPanel}
                side="right"
                expandTitle="Expand panel"
                resizeTitle="Drag to resize file panel"
                showTitle="Show panel"
                hideTitle="Hide panel"
              />
              <div
                className="sftp-area"
                style={{ width: rightPanel.collapsed ? 0 : rightPanel.width, flexShrink: 0, overflow: 'hidden' }}
              >
                {tabs.map((tab) => (
                  <div
                    key={tab.id}
                    className="sftp-area-tab"
                    style={tab.id === activeTab.id ? { height: '100%' } : { display: 'none' }}
                  >
                    <RightPanel tabId={tab.id} />
                  </div>
                ))}
              </div>
            </>
          ) : (
            <WelcomeScreen />
          )}
        </div>
        {activeTab && <StatusBar tab={activeTab} />}
      </div>
      {showSettings && <SettingsDialog />}
      {showShortcuts && <ShortcutsDialog onClose={onCloseShortcuts} />}
      {hostKeyHead && (
        <HostKeyDialogSlot
          key={hostKeyHead.attempt_id}
          event={hostKeyHead}
          waiting={hostKeyQueue.length - 1}
          onDone={() => onHostKeyDone(hostKeyHead)}
        />
      )}
    </div>
  );
}

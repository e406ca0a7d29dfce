import { useCallback, useEffect, useRef, useState } from 'react';
import { takeStartupNotices } from './backendApi';
import type { HostKeyEvent } from './backendTypes';
import { ResizeHandle } from './ResizeHandle';
import { RightPanel } from './RightPanel';
import {
  HostKeyDialogSlot,
  MasterPasswordScreenSlot,
  MonitorStripSlot,
  SessionSidebarSlot,
  TerminalViewSlot,
} from './slots';
import { SettingsDialog } from './settings/SettingsDialog';
import { ShortcutsDialog } from './settings/ShortcutsDialog';
import { useShortcuts } from './settings/useShortcuts';
import { StartupNoticeBanner } from './StartupNoticeBanner';
import { StatusBar } from './StatusBar';
import { dataStore } from './stores/dataStore';
import { settingsStore } from './stores/settingsStore';
import { tabStore } from './stores/tabStore';
import { TabBar } from './TabBar';
import { usePanelResize } from './usePanelResize';
import { WelcomeScreen } from './WelcomeScreen';
import { listen } from './shell';
import { onAppEvent } from './windowEvents';
import { useVaultGate } from '../vault/vaultGate';
import { dropAnswered, enqueueHostKey } from '../terminal/hostKeyQueue';

export type VaultState = 'checking' | 'setup' | 'unlock' | 'ready';

interface Notice {
  id: number;
  text: string;
}

export function AppShell() {
  const [showShortcuts, setShowShortcuts] = useState(false);
  const [vaultState, setVaultState] = useState<VaultState>('checking');
  const [hostKeyQueue, setHostKeyQueue] = useState<HostKeyEvent[]>([]);
  const [notices, setNotices] = useState<Notice[]>([]);
  const nextNoticeId = useRef(1);
  const sidebar = usePanelResize(260, 180, 450, 'tarnowick-sidebar-width', 'left');
  const rightPanel = usePanelResize(320, 200, 600, 'tarnowick-sftp-width', 'right');

  const uiTheme = settingsStore((state) => state.settings.ui_theme);
  const showSettings = settingsStore((state) => state.showSettings);
  const loaded = dataStore((state) => state.loaded);
  const tabs = tabStore((state) => state.tabs);
  const activeTabId = tabStore((state) => state.activeTabId);

  const fetchNotices = useCallback(async () => {
    try {
      const fresh = await takeStartupNotices();
      if (fresh.length > 0) {
        setNotices((held) => [...held, ...fresh.map((text) => ({ id: nextNoticeId.current++, text }))]);
      }
    } catch (error) {
      console.error('take_startup_notices failed:', error);
    }
  }, []);

  useVaultGate(vaultState, setVaultState, fetchNotices);

  useEffect(() => {
    if (vaultState !== 'ready') return;
    void dataStore
      .getState()
      .loadData()
      .then(() => {
        if (settingsStore.getState().settings.restore_tabs) {
          tabStore.getState().restoreTabs(dataStore.getState().sessions);
        }
      });
    void fetchNotices();
  }, [vaultState, fetchNotices]);

  useEffect(() => {
    if (uiTheme === 'aero') document.documentElement.setAttribute('data-theme', 'aero');
    else document.documentElement.removeAttribute('data-theme');
  }, [uiTheme]);

  useShortcuts(useCallback(() => setShowShortcuts((open) => !open), []));

  const toggleSidebar = sidebar.toggleCollapse;
  const toggleRightPanel = rightPanel.toggleCollapse;
  useEffect(() => onAppEvent('tarnowick:toggle-sidebar', toggleSidebar), [toggleSidebar]);
  useEffect(() => onAppEvent('tarnowick:toggle-right-panel', toggleRightPanel), [toggleRightPanel]);

  useEffect(() => {
    let active = true;
    let unlisten: (() => void) | null = null;
    listen<HostKeyEvent>('host-key-verify', ({ payload }) => {
      setHostKeyQueue((queue) => enqueueHostKey(queue, payload));
    }).then(
      (stop) => {
        if (active) unlisten = stop;
        else stop();
      },
      (error) => console.error('host-key-verify subscription failed:', error),
    );
    return () => {
      active = false;
      unlisten?.();
    };
  }, []);

  if (vaultState === 'checking') {
    return (
      <div className="loading">
        <div className="loading-spinner" />
      </div>
    );
  }
  if (vaultState === 'setup' || vaultState === 'unlock') {
    return (
      <MasterPasswordScreenSlot
        mode={vaultState}
        onUnlocked={() => setVaultState('ready')}
        onReset={() => setVaultState('setup')}
      />
    );
  }
  if (!loaded) {
    return (
      <div className="loading">
        <div className="loading-spinner" />
        <span>Loading…</span>
      </div>
    );
  }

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
          <StartupNoticeBanner
            key={notice.id}
            text={notice.text}
            onDismiss={() => setNotices((held) => held.filter((n) => n.id !== notice.id))}
          />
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
      {showShortcuts && <ShortcutsDialog onClose={() => setShowShortcuts(false)} />}
      {hostKeyHead && (
        <HostKeyDialogSlot
          key={hostKeyHead.attempt_id}
          event={hostKeyHead}
          waiting={hostKeyQueue.length - 1}
          onDone={() => setHostKeyQueue((queue) => dropAnswered(queue, hostKeyHead))}
        />
      )}
    </div>
  );
}

import { Suspense, lazy, useCallback, useEffect, useRef, useState } from 'react';
import { takeStartupNotices } from './backendApi';
import type { HostKeyEvent } from './backendTypes';
import type { Notice } from './MainScreen';
import { MasterPasswordScreenSlot } from './firstScreenSlots';
import { useShortcuts } from './settings/useShortcuts';
import { dataStore } from './stores/dataStore';
import { settingsStore } from './stores/settingsStore';
import { tabStore } from './stores/tabStore';
import { usePanelResize } from './usePanelResize';
import { listen } from './shell';
import { onAppEvent } from './windowEvents';
import { useVaultGate } from '../vault/vaultGate';
import { dropAnswered, enqueueHostKey } from '../terminal/hostKeyQueue';

export type VaultState = 'checking' | 'setup' | 'unlock' | 'ready';

// The unlocked window, fetched once the first screen is up (or at once when the vault opens
// by itself); the same job serves every later render.
let mainScreenLoad: Promise<typeof import('./MainScreen')> | null = null;
function loadMainScreen() {
  mainScreenLoad ??= import('./MainScreen');
  return mainScreenLoad;
}
const MainScreen = lazy(async () => ({ default: (await loadMainScreen()).MainScreen }));

function LoadingScreen() {
  return (
    <div className="loading">
      <div className="loading-spinner" />
      <span>Loading…</span>
    </div>
  );
}

/**
 * `initialVault`: the start check's answer when it was asked before the first render (the
 * page's entry does so); without it the shell checks itself and shows a spinner meanwhile.
 */
export function AppShell({ initialVault = 'checking' }: { initialVault?: VaultState }) {
  const [showShortcuts, setShowShortcuts] = useState(false);
  const [vaultState, setVaultState] = useState<VaultState>(initialVault);
  const [hostKeyQueue, setHostKeyQueue] = useState<HostKeyEvent[]>([]);
  const [notices, setNotices] = useState<Notice[]>([]);
  const nextNoticeId = useRef(1);
  const sidebar = usePanelResize(260, 180, 450, 'tarnowick-sidebar-width', 'left');
  const rightPanel = usePanelResize(320, 200, 600, 'tarnowick-sftp-width', 'right');

  const uiTheme = settingsStore((state) => state.settings.ui_theme);
  const loaded = dataStore((state) => state.loaded);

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

  // The first screen first: the unlocked window's module is fetched a moment after that
  // screen's first frame (its focus ring fades in over 0.2 s; parsing ~300 KB meanwhile
  // would compete with those frames), or at once when the vault opened by itself and that
  // window comes next. Nobody types a password that fast; a quicker unlock sees the
  // loading screen until the module is in.
  useEffect(() => {
    if (vaultState === 'ready') {
      void loadMainScreen();
      return;
    }
    if (vaultState === 'checking') return;
    let timer = 0;
    const frame = requestAnimationFrame(() => {
      timer = window.setTimeout(() => void loadMainScreen(), 400);
    });
    return () => {
      cancelAnimationFrame(frame);
      window.clearTimeout(timer);
    };
  }, [vaultState]);

  const dismissNotice = useCallback((id: number) => setNotices((held) => held.filter((n) => n.id !== id)), []);
  const closeShortcuts = useCallback(() => setShowShortcuts(false), []);
  const hostKeyDone = useCallback(
    (answered: HostKeyEvent) => setHostKeyQueue((queue) => dropAnswered(queue, answered)),
    [],
  );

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
  if (!loaded) return <LoadingScreen />;

  return (
    <Suspense fallback={<LoadingScreen />}>
      <MainScreen
        sidebar={sidebar}
        rightPanel={rightPanel}
        notices={notices}
        onDismissNotice={dismissNotice}
        showShortcuts={showShortcuts}
        onCloseShortcuts={closeShortcuts}
        hostKeyQueue={hostKeyQueue}
        onHostKeyDone={hostKeyDone}
      />
    </Suspense>
  );
}

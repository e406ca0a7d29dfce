import { useEffect, useRef } from 'react';
import { checkMasterPasswordExists, isStoreUnlocked, tryAutoUnlock } from '../app/backendApi';

export type VaultGateState = 'checking' | 'setup' | 'unlock' | 'ready';

export const LOCK_POLL_MS = 8000;
const FAILURES_BEFORE_LOCK = 3;

/** Where the start check leads: set-up without a master password, else the remembered key or the unlock screen. */
export async function startCheck(): Promise<VaultGateState> {
  try {
    if (!(await checkMasterPasswordExists())) return 'setup';
    return (await tryAutoUnlock()) ? 'ready' : 'unlock';
  } catch {
    return 'unlock';
  }
}

/**
 * The vault gate: decides the first state once (unless it came decided, from a start check
 * made before the first render), then while "ready" watches for the vault locking itself and
 * falls back to the unlock screen.
 */
export function useVaultGate(
  state: VaultGateState,
  setState: (next: VaultGateState) => void,
  fetchNotices: () => Promise<void> | void,
) {
  const decided = useRef(state !== 'checking').current;
  useEffect(() => {
    if (decided) return;
    let active = true;
    void startCheck().then((next) => {
      if (active) setState(next);
    });
    return () => {
      active = false;
    };
  }, [setState, decided]);

  useEffect(() => {
    if (state !== 'ready') return;
    let active = true;
    let failures = 0;
    const failed = () => {
      failures += 1;
      if (failures >= FAILURES_BEFORE_LOCK && active) setState('unlock');
    };
    // ticks may overlap a slow answer; each one settles on its own
    const tick = async () => {
      let unlocked: boolean;
      try {
        unlocked = await isStoreUnlocked();
      } catch {
        failed();
        return;
      }
      failures = 0;
      if (unlocked || !active) return;
      try {
        const reopened = await tryAutoUnlock();
        if (!active) return;
        if (reopened) void fetchNotices();
        else setState('unlock');
      } catch {
        failed();
      }
    };
    const timer = window.setInterval(() => void tick(), LOCK_POLL_MS);
    return () => {
      active = false;
      window.clearInterval(timer);
    };
  }, [state, setState, fetchNotices]);
}

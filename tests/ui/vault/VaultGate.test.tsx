import { act, render, screen, waitFor } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import { deferred, makeBackend } from './backendMock';

const backend = makeBackend();
vi.mock('../../../ui/app/shell', () => ({
  invoke: (cmd: string, args?: Record<string, unknown>) => backend.invoke(cmd, args),
  listen: () => Promise.resolve(() => {}),
}));

// the layout's own parts are not under test here
vi.mock('../../../ui/app/slots', async (importOriginal) => ({
  ...(await importOriginal<typeof import('../../../ui/app/slots')>()),
  SessionSidebarSlot: () => null,
}));

import { AppShell } from '../../../ui/app/AppShell';
import { dataStore } from '../../../ui/app/stores/dataStore';
import { tabStore } from '../../../ui/app/stores/tabStore';

const initialData = dataStore.getState();

// The unlocked window's module is loaded on demand; the first transform of it here would
// outlast a wait.
beforeAll(() => import('../../../ui/app/MainScreen'));
const layout = () => screen.queryByRole('heading', { name: 'Welcome to Tarnowick' });
const setupTitle = () => screen.findByRole('heading', { name: 'Set Master Password' });
const unlockTitle = () => screen.findByRole('heading', { name: 'Enter Master Password' });

function vault({ exists = true, auto = false }: { exists?: boolean | string; auto?: boolean } = {}) {
  const h = backend.handlers;
  h.set('check_master_password_exists', () => {
    if (typeof exists === 'string') throw exists;
    return exists;
  });
  h.set('try_auto_unlock', () => auto);
  h.set('get_password_hint_cmd', () => null);
  h.set('remember_password_cmd', () => null);
  h.set('is_store_unlocked', () => true);
  h.set('get_all_data', () => ({ sessions: [], folders: [] }));
  h.set('take_startup_notices_cmd', () => []);
}

beforeEach(() => {
  backend.handlers.clear();
  backend.invoke.mockClear();
  dataStore.setState(initialData, true);
  tabStore.setState({ tabs: [], activeTabId: null });
});

afterEach(() => {
  vi.useRealTimers();
});

describe('start check', () => {
  it.each([
    { name: 'no master password: set-up', exists: false, auto: false, shows: 'setup' },
    { name: 'remembered key opens it: layout', exists: true, auto: true, shows: 'ready' },
    { name: 'remembered key does not: unlock', exists: true, auto: false, shows: 'unlock' },
    { name: 'the check throws: unlock, not set-up', exists: 'bridge down', auto: true, shows: 'unlock' },
  ])('$name', async ({ exists, auto, shows }) => {
    vault({ exists, auto });
    render(<AppShell />);
    if (shows === 'ready') {
      await waitFor(() => expect(layout()).toBeInTheDocument());
      expect(screen.queryByRole('dialog')).toBeNull();
      expect(backend.calls('get_password_hint_cmd')).toEqual([]);
      return;
    }
    await (shows === 'setup' ? setupTitle() : unlockTitle());
    expect(layout()).toBeNull();
    expect(backend.calls('get_all_data')).toEqual([]);
    if (shows === 'setup') {
      expect(backend.calls('try_auto_unlock')).toEqual([]);
      expect(screen.queryByText('Forgot password?')).toBeNull();
      expect(document.querySelector('.master-password-hint-row')).toBeNull();
    } else {
      expect(screen.getByText('Forgot password?')).toBeInTheDocument();
    }
  });
});

describe('a first state decided before the first render', () => {
  it.each([
    { initial: 'setup' as const, title: 'Set Master Password' },
    { initial: 'unlock' as const, title: 'Enter Master Password' },
    { initial: 'ready' as const, title: null },
  ])('$initial: shown without a check of its own', async ({ initial, title }) => {
    vault({ exists: true, auto: true });
    render(<AppShell initialVault={initial} />);
    if (title) expect(screen.getByRole('heading', { name: title })).toBeInTheDocument();
    else await waitFor(() => expect(layout()).toBeInTheDocument());
    expect(document.querySelector('.loading-spinner')).toBeNull();
    await act(async () => {});
    expect(backend.calls('check_master_password_exists')).toEqual([]);
    expect(backend.calls('try_auto_unlock')).toEqual([]);
  });
});

describe('set-up and unlock through the gate', () => {
  it('set-up sends a blank hint as null, remembers, and a failing keychain says why before the layout', async () => {
    vault({ exists: false });
    backend.handlers.set('setup_master_password', () => null);
    backend.handlers.set('remember_password_cmd', () => {
      throw 'OS keychain did not answer within 5 seconds';
    });
    render(<AppShell />);
    await setupTitle();
    await userEvent.type(screen.getByPlaceholderText('Enter password'), 'correct horse');
    await userEvent.type(screen.getByPlaceholderText('Confirm password'), 'correct horse');
    await userEvent.type(screen.getByPlaceholderText("e.g. my first pet's name"), '   ');
    await userEvent.click(screen.getByRole('button', { name: 'Set Password' }));
    expect(await screen.findByRole('alert')).toHaveTextContent(
      'Not remembered on this device: OS keychain did not answer within 5 seconds',
    );
    expect(backend.calls('setup_master_password')).toEqual([{ password: 'correct horse', hint: null }]);
    expect(backend.calls('remember_password_cmd')).toHaveLength(1);
    expect(layout()).toBeNull();
    await userEvent.click(screen.getByRole('button', { name: 'Continue' }));
    await waitFor(() => expect(layout()).toBeInTheDocument());
    expect(backend.calls('get_all_data')).toHaveLength(1);
  });

  it('unlock with "Remember" unticked opens the layout without remembering', async () => {
    vault();
    backend.handlers.set('unlock_store', ({ password }) => password === 'right password');
    render(<AppShell />);
    await unlockTitle();
    await userEvent.click(screen.getByRole('checkbox', { name: 'Remember on this device' }));
    await userEvent.type(screen.getByPlaceholderText('Enter password'), 'right password{Enter}');
    await waitFor(() => expect(layout()).toBeInTheDocument());
    expect(backend.calls('unlock_store')).toEqual([{ password: 'right password' }]);
    expect(backend.calls('remember_password_cmd')).toEqual([]);
  });

  it('a forced reset goes to set-up on the same screen, keeping its state', async () => {
    vault();
    backend.handlers.set('force_reset_master_password_cmd', () => null);
    render(<AppShell />);
    await unlockTitle();
    await userEvent.click(screen.getByRole('checkbox', { name: 'Remember on this device' }));
    await userEvent.click(screen.getByText('Forgot password?'));
    await userEvent.click(screen.getByRole('button', { name: 'Reset' }));
    await setupTitle();
    expect(backend.calls('force_reset_master_password_cmd')).toHaveLength(1);
    expect(screen.getByRole('checkbox', { name: 'Remember on this device' })).not.toBeChecked();
    expect(screen.queryByText('Forgot password?')).toBeNull();
  });
});

describe('lock poll', () => {
  const tick = () =>
    act(async () => {
      vi.advanceTimersByTime(8000);
    });

  async function readyWithPoll() {
    vi.useFakeTimers({ toFake: ['setInterval', 'clearInterval'] });
    vault({ auto: true });
    render(<AppShell />);
    await waitFor(() => expect(layout()).toBeInTheDocument());
  }

  it('asks first after 8 s; locked and no remembered key returns to the unlock screen', async () => {
    await readyWithPoll();
    act(() => {
      vi.advanceTimersByTime(7999);
    });
    expect(backend.calls('is_store_unlocked')).toEqual([]);
    await tick();
    expect(backend.calls('is_store_unlocked')).toHaveLength(1);
    expect(layout()).toBeInTheDocument();

    backend.handlers.set('is_store_unlocked', () => false);
    backend.handlers.set('try_auto_unlock', () => false);
    await tick();
    await unlockTitle();
    expect(layout()).toBeNull();
    const polls = backend.calls('is_store_unlocked').length;
    await tick();
    expect(backend.calls('is_store_unlocked')).toHaveLength(polls);
  });

  it('locked but re-opened by the remembered key stays and fetches the notices again', async () => {
    await readyWithPoll();
    await waitFor(() => expect(backend.calls('take_startup_notices_cmd')).toHaveLength(1));
    backend.handlers.set('is_store_unlocked', () => false);
    backend.handlers.set('take_startup_notices_cmd', () => ['Restored your saved passwords from a backup.']);
    await tick();
    expect(await screen.findByText('Restored your saved passwords from a backup.')).toBeInTheDocument();
    expect(layout()).toBeInTheDocument();
  });

  it('two failures then an answer reset the count; three in a row lock', async () => {
    await readyWithPoll();
    let fail = true;
    backend.handlers.set('is_store_unlocked', () => {
      if (fail) throw 'bridge down';
      return true;
    });
    await tick();
    await tick();
    fail = false;
    await tick();
    fail = true;
    await tick();
    await tick();
    expect(layout()).toBeInTheDocument();
    await tick();
    await unlockTitle();
  });

  it('a throwing auto-unlock counts once, after the locked answer reset the count', async () => {
    await readyWithPoll();
    let mode: 'throw' | 'locked' = 'throw';
    backend.handlers.set('is_store_unlocked', () => {
      if (mode === 'throw') throw 'bridge down';
      return false;
    });
    backend.handlers.set('try_auto_unlock', () => {
      throw 'keychain gone';
    });
    await tick();
    await tick();
    mode = 'locked';
    await tick(); // count 2 -> 0 by the answer, then 1 by the throw
    mode = 'throw';
    await tick();
    expect(layout()).toBeInTheDocument();
    await tick();
    await unlockTitle();
  });

  it('overlapping ticks: a slow answer does not hold back the next call', async () => {
    await readyWithPoll();
    const slow = deferred<boolean>();
    backend.handlers.set('is_store_unlocked', () => slow.promise);
    await tick();
    await tick();
    expect(backend.calls('is_store_unlocked')).toHaveLength(2);
    await act(async () => slow.resolve(true));
    expect(layout()).toBeInTheDocument();
  });
});

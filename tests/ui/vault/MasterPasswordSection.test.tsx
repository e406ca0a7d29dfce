import { act, render, screen, waitFor } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { beforeEach, describe, expect, it, vi } from 'vitest';
import { deferred, makeBackend } from './backendMock';

const backend = makeBackend();
vi.mock('../../../ui/app/shell', () => ({
  invoke: (cmd: string, args?: Record<string, unknown>) => backend.invoke(cmd, args),
  listen: () => Promise.resolve(() => {}),
}));

import { MasterPasswordSection } from '../../../ui/vault/MasterPasswordSection';

let autoUnlock = false;
let storedHint: string | null = 'a cat';
const status = () => document.querySelector('.settings-status-value');
const button = (name: string) => screen.getByRole('button', { name });
const byId = (id: string) => document.getElementById(id) as HTMLInputElement;

beforeEach(() => {
  backend.handlers.clear();
  backend.invoke.mockClear();
  autoUnlock = false;
  storedHint = 'a cat';
  backend.handlers.set('get_auto_unlock_enabled_cmd', () => autoUnlock);
  backend.handlers.set('get_password_hint_cmd', () => storedHint);
});

async function renderSection() {
  render(<MasterPasswordSection />);
  await waitFor(() => expect(status()).not.toHaveTextContent('…'));
}

describe('auto-unlock row', () => {
  it('shows "On" with "Turn off…", or "Off" with "Turn on"', async () => {
    autoUnlock = true;
    const { unmount } = render(<MasterPasswordSection />);
    expect(screen.getByText('Master Password')).toHaveClass('settings-section-label');
    expect(status()).toHaveTextContent('…');
    await waitFor(() => expect(status()).toHaveTextContent('On'));
    expect(button('Turn off…')).toHaveClass('settings-btn', 'settings-btn--secondary');
    expect(screen.queryByRole('button', { name: 'Turn on' })).toBeNull();
    unmount();
    autoUnlock = false;
    await renderSection();
    expect(status()).toHaveTextContent('Off');
    expect(screen.queryByRole('button', { name: 'Turn off…' })).toBeNull();
  });

  it.each([
    { thrown: 'Command get_auto_unlock_enabled_cmd not found', shown: 'Command get_auto_unlock_enabled_cmd not found' },
    { thrown: 42, shown: "Couldn't read the auto-unlock status." },
  ])('a failed read shows "Unknown", the error box and neither button', async ({ thrown, shown }) => {
    backend.handlers.set('get_auto_unlock_enabled_cmd', () => {
      throw thrown;
    });
    render(<MasterPasswordSection />);
    expect(await screen.findByText(shown)).toHaveClass('settings-result', 'settings-result--error');
    expect(status()).toHaveTextContent('Unknown');
    expect(screen.queryByRole('button', { name: 'Turn on' })).toBeNull();
    expect(screen.queryByRole('button', { name: 'Turn off…' })).toBeNull();
  });

  it('turning on: "Turning on...", then re-reads; a keychain failure shows its text and stays "Off"', async () => {
    const enable = deferred<null>();
    backend.handlers.set('enable_auto_unlock_cmd', () => enable.promise);
    await renderSection();
    await userEvent.click(button('Turn on'));
    expect(button('Turning on...')).toBeDisabled();
    await act(async () => enable.reject('Cannot autolaunch D-Bus without X11 $DISPLAY'));
    expect(screen.getByText('Cannot autolaunch D-Bus without X11 $DISPLAY')).toHaveClass('settings-result--error');
    expect(status()).toHaveTextContent('Off');
    expect(backend.calls('get_auto_unlock_enabled_cmd')).toHaveLength(2);

    backend.handlers.set('enable_auto_unlock_cmd', () => {
      autoUnlock = true;
      return null;
    });
    await userEvent.click(button('Turn on'));
    await waitFor(() => expect(status()).toHaveTextContent('On'));
    expect(screen.queryByText(/D-Bus/)).toBeNull();
    expect(backend.calls('get_auto_unlock_enabled_cmd')).toHaveLength(3);
  });

  it('turning off needs the password; a wrong one keeps the panel open; success closes it', async () => {
    autoUnlock = true;
    backend.handlers.set('disable_auto_unlock_cmd', ({ password }) => {
      if (password !== 'right password') throw 'Incorrect master password';
      autoUnlock = false;
      return null;
    });
    await renderSection();
    await userEvent.click(button('Turn off…'));
    expect(document.querySelector('.settings-result--warning')).toHaveTextContent(
      "After this, Tarnowick will ask for your master password every time it starts. If you don't know it, set a new master password first.",
    );
    expect(screen.queryByRole('button', { name: 'Turn off…' })).toBeNull();
    expect(button('Turn off auto-unlock')).toBeDisabled();
    await userEvent.type(screen.getByLabelText('Master Password'), 'wrong');
    await userEvent.click(button('Turn off auto-unlock'));
    expect(await screen.findByText('Incorrect master password')).toHaveClass('settings-result--error');
    expect(byId('au-password')).toHaveValue('wrong');
    expect(status()).toHaveTextContent('On');

    await userEvent.clear(byId('au-password'));
    await userEvent.type(byId('au-password'), 'right password');
    await userEvent.click(button('Turn off auto-unlock'));
    await waitFor(() => expect(status()).toHaveTextContent('Off'));
    expect(document.getElementById('au-password')).toBeNull();
    expect(screen.queryByText('Incorrect master password')).toBeNull();
    expect(backend.calls('disable_auto_unlock_cmd')).toEqual([{ password: 'wrong' }, { password: 'right password' }]);
  });

  it('the panel link opens the "forgot" form and closes the panel', async () => {
    autoUnlock = true;
    await renderSection();
    await userEvent.click(button('Turn off…'));
    await userEvent.type(byId('au-password'), 'abc');
    await userEvent.click(button('set a new master password'));
    expect(document.getElementById('au-password')).toBeNull();
    expect(byId('mp-new-forgot')).toBeInTheDocument();
    expect(button('Turn off…')).toBeInTheDocument();
  });
});

describe('password forms', () => {
  async function openChange() {
    await renderSection();
    await userEvent.click(button('Change password'));
    await waitFor(() => expect(byId('mp-hint-change')).toHaveValue('a cat'));
  }

  it.each([
    { form: 'change', newPw: 'short', confirm: 'short', error: 'New password must be at least 8 characters.' },
    { form: 'change', newPw: 'long enough', confirm: 'long enuogh', error: 'New passwords do not match.' },
    { form: 'forgot', newPw: '1234567', confirm: '1234567', error: 'New password must be at least 8 characters.' },
    { form: 'forgot', newPw: 'long enough', confirm: 'other one!', error: 'New passwords do not match.' },
  ])('$form refuses $newPw / $confirm without a command', async ({ form, newPw, confirm, error }) => {
    await openChange();
    if (form === 'forgot') await userEvent.click(button('Forgot your current password?'));
    else await userEvent.type(byId('mp-current'), 'old password');
    const suffix = form === 'forgot' ? '-forgot' : '';
    await userEvent.type(byId(`mp-new${suffix}`), newPw);
    await userEvent.type(byId(`mp-confirm${suffix}`), confirm);
    await userEvent.click(button(form === 'forgot' ? 'Set new password' : 'Change password'));
    expect(screen.getByText(error)).toHaveClass('settings-result--error');
    expect(backend.calls('change_master_password_cmd')).toEqual([]);
    expect(backend.calls('set_master_password_unlocked_cmd')).toEqual([]);
  });

  it.each([
    { name: 'the loaded hint, trimmed', edit: async () => userEvent.type(byId('mp-hint-change'), '  '), hint: 'a cat' },
    { name: 'a cleared hint as ""', edit: async () => userEvent.clear(byId('mp-hint-change')), hint: '' },
  ])('change sends $name', async ({ edit, hint }) => {
    backend.handlers.set('change_master_password_cmd', () => null);
    await openChange();
    await edit();
    await userEvent.type(byId('mp-current'), 'old password');
    await userEvent.type(byId('mp-new'), 'new password');
    await userEvent.type(byId('mp-confirm'), 'new password');
    await userEvent.click(button('Change password'));
    expect(await screen.findByText('Master password updated. Saved credentials were re-encrypted.')).toHaveClass(
      'settings-result--success',
    );
    expect(backend.calls('change_master_password_cmd')).toEqual([
      { oldPassword: 'old password', newPassword: 'new password', hint },
    ]);
    expect([byId('mp-current').value, byId('mp-new').value, byId('mp-confirm').value]).toEqual(['', '', '']);
  });

  it('change before the stored hint arrived sends null; the late answer still fills the field', async () => {
    const hintAnswer = deferred<string | null>();
    backend.handlers.set('get_password_hint_cmd', () => hintAnswer.promise);
    backend.handlers.set('change_master_password_cmd', () => null);
    await renderSection();
    await userEvent.click(button('Change password'));
    await userEvent.type(byId('mp-current'), 'old password');
    await userEvent.type(byId('mp-new'), 'new password');
    await userEvent.type(byId('mp-confirm'), 'new password');
    await userEvent.click(button('Change password'));
    await screen.findByText('Master password updated. Saved credentials were re-encrypted.');
    expect(backend.calls('change_master_password_cmd')[0]).toMatchObject({ hint: null });
    await act(async () => hintAnswer.resolve('a cat'));
    expect(byId('mp-hint-change')).toHaveValue('a cat');
  });

  it('a hint answer arriving after the user typed does not overwrite the typing', async () => {
    const hintAnswer = deferred<string | null>();
    backend.handlers.set('get_password_hint_cmd', () => hintAnswer.promise);
    await renderSection();
    await userEvent.click(button('Edit hint only'));
    await userEvent.type(byId('mp-hint-only'), 'my own');
    await act(async () => hintAnswer.resolve('a cat'));
    expect(byId('mp-hint-only')).toHaveValue('my own');
  });

  it('a wrong current password shows the back end text and keeps every field as typed', async () => {
    backend.handlers.set('change_master_password_cmd', () => {
      throw 'Current password is incorrect.';
    });
    await openChange();
    await userEvent.type(byId('mp-current'), 'bad password');
    await userEvent.type(byId('mp-new'), 'new password');
    await userEvent.type(byId('mp-confirm'), 'new password');
    await userEvent.click(button('Change password'));
    expect(await screen.findByText('Current password is incorrect.')).toHaveClass('settings-result--error');
    expect([byId('mp-current').value, byId('mp-new').value, byId('mp-confirm').value, byId('mp-hint-change').value]).toEqual(
      ['bad password', 'new password', 'new password', 'a cat'],
    );
  });

  it('while busy every field and button of the form is disabled and the button says "Saving..."', async () => {
    const change = deferred<null>();
    backend.handlers.set('change_master_password_cmd', () => change.promise);
    await openChange();
    await userEvent.type(byId('mp-current'), 'old password');
    await userEvent.type(byId('mp-new'), 'new password');
    await userEvent.type(byId('mp-confirm'), 'new password');
    await userEvent.click(button('Change password'));
    expect(button('Saving...')).toBeDisabled();
    for (const id of ['mp-current', 'mp-new', 'mp-confirm', 'mp-hint-change']) expect(byId(id)).toBeDisabled();
    expect(button('Cancel')).toBeDisabled();
    expect(button('Forgot your current password?')).toBeDisabled();
    await act(async () => change.reject(null));
    expect(screen.getByText('Failed to change password.')).toBeInTheDocument();
  });

  it('forgot: success and the fallback failure text', async () => {
    let fail = false;
    backend.handlers.set('set_master_password_unlocked_cmd', () => {
      if (fail) throw new Error('x');
      return null;
    });
    await openChange();
    await userEvent.type(byId('mp-current'), 'typed');
    await userEvent.click(button('Forgot your current password?'));
    expect(screen.getByText(/you can set a new master password without the old one/)).toBeInTheDocument();
    await waitFor(() => expect(byId('mp-hint-forgot')).toHaveValue('a cat'));
    await userEvent.type(byId('mp-new-forgot'), 'new password');
    await userEvent.type(byId('mp-confirm-forgot'), 'new password');
    await userEvent.click(button('Set new password'));
    expect(await screen.findByText('New master password set. Your saved passwords were kept.')).toBeInTheDocument();
    expect(backend.calls('set_master_password_unlocked_cmd')).toEqual([{ newPassword: 'new password', hint: 'a cat' }]);
    expect(byId('mp-new-forgot')).toHaveValue('');

    fail = true;
    await userEvent.type(byId('mp-new-forgot'), 'new password');
    await userEvent.type(byId('mp-confirm-forgot'), 'new password');
    await userEvent.click(button('Set new password'));
    expect(await screen.findByText('Failed to set the new password.')).toHaveClass('settings-result--error');
  });

  it('Cancel closes the form and clears its fields and result', async () => {
    backend.handlers.set('change_master_password_cmd', () => {
      throw 'Current password is incorrect.';
    });
    await openChange();
    await userEvent.type(byId('mp-current'), 'bad password');
    await userEvent.type(byId('mp-new'), 'new password');
    await userEvent.type(byId('mp-confirm'), 'new password');
    await userEvent.click(button('Change password'));
    await screen.findByText('Current password is incorrect.');
    await userEvent.click(button('Cancel'));
    expect(screen.queryByText('Current password is incorrect.')).toBeNull();
    await userEvent.click(button('Change password'));
    expect(byId('mp-current')).toHaveValue('');
  });
});

describe('hint form', () => {
  it.each([
    { typed: '   ', sent: null, shown: 'Hint cleared.' },
    { typed: '  a dog ', sent: 'a dog', shown: 'Hint saved.' },
  ])('"$typed" sends $sent and reports "$shown"', async ({ typed, sent, shown }) => {
    backend.handlers.set('set_password_hint_cmd', () => null);
    await renderSection();
    await userEvent.click(button('Edit hint only'));
    await waitFor(() => expect(byId('mp-hint-only')).toHaveValue('a cat'));
    await userEvent.clear(byId('mp-hint-only'));
    await userEvent.type(byId('mp-hint-only'), typed);
    await userEvent.click(button('Save hint'));
    expect(await screen.findByText(shown)).toHaveClass('settings-result--success');
    expect(backend.calls('set_password_hint_cmd')).toEqual([{ hint: sent }]);
  });

  it('a failure shows the back end text, else "Failed to save hint."', async () => {
    let thrown: unknown = 'Store is locked. Enter master password first.';
    backend.handlers.set('set_password_hint_cmd', () => {
      throw thrown;
    });
    await renderSection();
    await userEvent.click(button('Edit hint only'));
    await userEvent.click(button('Save hint'));
    expect(await screen.findByText('Store is locked. Enter master password first.')).toBeInTheDocument();
    thrown = undefined;
    await userEvent.click(button('Save hint'));
    expect(await screen.findByText('Failed to save hint.')).toBeInTheDocument();
  });
});

import { act, render, screen, waitFor, within } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { beforeEach, describe, expect, it, vi } from 'vitest';
import { deferred, makeBackend } from './backendMock';

const backend = makeBackend();
vi.mock('../../../ui/app/shell', () => ({
  invoke: (cmd: string, args?: Record<string, unknown>) => backend.invoke(cmd, args),
  listen: () => Promise.resolve(() => {}),
}));

import { MasterPasswordScreen } from '../../../ui/vault/MasterPasswordScreen';
import { passwordStrength, PasswordStrengthMeter } from '../../../ui/vault/PasswordStrengthMeter';

const onUnlocked = vi.fn();
const onReset = vi.fn();
const field = () => screen.getByPlaceholderText('Enter password');
const errorBox = () => document.querySelector('.master-password-error');

function renderScreen(mode: 'setup' | 'unlock') {
  return render(<MasterPasswordScreen mode={mode} onUnlocked={onUnlocked} onReset={onReset} />);
}

beforeEach(() => {
  backend.handlers.clear();
  backend.invoke.mockClear();
  onUnlocked.mockReset();
  onReset.mockReset();
  backend.handlers.set('get_password_hint_cmd', () => null);
  backend.handlers.set('remember_password_cmd', () => null);
});

describe('set-up mode', () => {
  it('shows its texts, focuses the password and keeps the submit off while it is empty', () => {
    renderScreen('setup');
    const card = screen.getByRole('dialog', { name: 'Set Master Password' });
    expect(within(card).getByText('Tarnowick')).toHaveClass('master-password-brand');
    expect(field()).toHaveFocus();
    expect(screen.getByLabelText('Master Password')).toBe(field());
    expect(screen.getByLabelText('Confirm Password')).toHaveAttribute('placeholder', 'Confirm password');
    expect(screen.getByLabelText('Password Hint (optional)')).toHaveAttribute('maxLength', '200');
    expect(screen.getByRole('checkbox', { name: 'Remember on this device' })).toBeChecked();
    expect(screen.getByRole('button', { name: 'Set Password' })).toBeDisabled();
    expect(backend.calls('get_password_hint_cmd')).toEqual([]);
  });

  it.each([
    { password: 'short12', confirm: 'short12', error: 'Password must be at least 8 characters.' },
    // four UTF-16 code units, although only two characters
    { password: '😀😀', confirm: '😀😀', error: 'Password must be at least 8 characters.' },
    { password: 'long enough', confirm: 'long enougH', error: 'Passwords do not match.' },
  ])('refuses $password / $confirm without calling the back end', async ({ password, confirm, error }) => {
    renderScreen('setup');
    await userEvent.type(field(), password);
    await userEvent.type(screen.getByPlaceholderText('Confirm password'), `${confirm}{Enter}`);
    expect(errorBox()).toHaveTextContent(error);
    expect(backend.calls('setup_master_password')).toEqual([]);
  });

  it.each([
    { thrown: 'Master password already set', shown: 'Master password already set' },
    { thrown: new Error('boom'), shown: 'Failed to set master password.' },
  ])('a failed set-up shows "$shown"', async ({ thrown, shown }) => {
    backend.handlers.set('setup_master_password', () => {
      throw thrown;
    });
    renderScreen('setup');
    await userEvent.type(field(), 'correct horse');
    await userEvent.type(screen.getByPlaceholderText('Confirm password'), 'correct horse');
    await userEvent.type(screen.getByPlaceholderText("e.g. my first pet's name"), '  a cat  ');
    await userEvent.click(screen.getByRole('button', { name: 'Set Password' }));
    expect(await screen.findByText(shown)).toHaveClass('master-password-error');
    expect(backend.calls('setup_master_password')).toEqual([{ password: 'correct horse', hint: 'a cat' }]);
    expect(onUnlocked).not.toHaveBeenCalled();
    expect(screen.getByRole('button', { name: 'Set Password' })).toBeEnabled();
  });

  it('busy: "Please wait...", field disabled; the remember step finishes before onUnlocked', async () => {
    const setup = deferred<null>();
    const remember = deferred<null>();
    backend.handlers.set('setup_master_password', () => setup.promise);
    backend.handlers.set('remember_password_cmd', () => remember.promise);
    renderScreen('setup');
    await userEvent.type(field(), 'correct horse');
    await userEvent.type(screen.getByPlaceholderText('Confirm password'), 'correct horse{Enter}');
    expect(screen.getByRole('button', { name: 'Please wait...' })).toBeDisabled();
    expect(field()).toBeDisabled();
    await act(async () => setup.resolve(null));
    expect(backend.calls('remember_password_cmd')).toHaveLength(1);
    expect(onUnlocked).not.toHaveBeenCalled();
    await act(async () => remember.resolve(null));
    expect(onUnlocked).toHaveBeenCalledTimes(1);
    expect(field()).toHaveValue('');
  });
});

describe('unlock mode', () => {
  it('has no length rule and no confirmation; a false answer shows the message and clears only the password', async () => {
    backend.handlers.set('get_password_hint_cmd', () => 'the usual one');
    backend.handlers.set('unlock_store', () => false);
    renderScreen('unlock');
    expect(screen.getByRole('dialog', { name: 'Enter Master Password' })).toBeInTheDocument();
    expect(screen.queryByPlaceholderText('Confirm password')).toBeNull();
    expect(screen.queryByLabelText('Password Hint (optional)')).toBeNull();
    await userEvent.click(await screen.findByRole('button', { name: 'Show hint' }));
    expect(document.querySelector('.master-password-hint')).toHaveTextContent('Hint: the usual one');
    await userEvent.type(field(), 'abc{Enter}');
    expect(await screen.findByText('Wrong password. Try again.')).toBeInTheDocument();
    expect(backend.calls('unlock_store')).toEqual([{ password: 'abc' }]);
    expect(field()).toHaveValue('');
    expect(document.querySelector('.master-password-hint')).toHaveTextContent('Hint: the usual one');
    expect(onUnlocked).not.toHaveBeenCalled();
  });

  it.each([
    { thrown: 'Too many failed attempts. Please wait 30 seconds.', shown: 'Too many failed attempts. Please wait 30 seconds.' },
    { thrown: 'Failed to parse master.json: missing field `salt`', shown: 'Failed to parse master.json: missing field `salt`' },
    { thrown: { code: 1 }, shown: 'Failed to unlock.' },
  ])('a thrown error shows "$shown"', async ({ thrown, shown }) => {
    backend.handlers.set('unlock_store', () => {
      throw thrown;
    });
    renderScreen('unlock');
    await userEvent.type(field(), 'whatever{Enter}');
    expect(await screen.findByText(shown)).toHaveClass('master-password-error');
  });

  it('a successful unlock clears the error on the next submit and calls onUnlocked', async () => {
    let right = false;
    backend.handlers.set('unlock_store', () => right);
    renderScreen('unlock');
    await userEvent.type(field(), 'x{Enter}');
    await screen.findByText('Wrong password. Try again.');
    right = true;
    await userEvent.type(field(), 'y{Enter}');
    await waitFor(() => expect(onUnlocked).toHaveBeenCalledTimes(1));
    expect(errorBox()).toBeNull();
    expect(backend.calls('remember_password_cmd')).toHaveLength(1);
  });

  it.each([
    { thrown: 'OS keychain did not answer within 5 seconds', shown: 'Not remembered on this device: OS keychain did not answer within 5 seconds' },
    { thrown: new Error('boom'), shown: 'Not remembered on this device.' },
  ])('a failed remember says "$shown" and waits for Continue', async ({ thrown, shown }) => {
    backend.handlers.set('unlock_store', () => true);
    backend.handlers.set('remember_password_cmd', () => {
      throw thrown;
    });
    renderScreen('unlock');
    await userEvent.type(field(), 'right one{Enter}');
    expect(await screen.findByRole('alert')).toHaveTextContent(shown);
    expect(screen.getByRole('alert')).toHaveClass('master-password-error');
    expect(screen.queryByPlaceholderText('Enter password')).toBeNull();
    expect(onUnlocked).not.toHaveBeenCalled();
    // Enter on the focused button goes on, as clicking it does
    expect(screen.getByRole('button', { name: 'Continue' })).toHaveFocus();
    await userEvent.keyboard('{Enter}');
    expect(onUnlocked).toHaveBeenCalledTimes(1);
  });

  it.each([
    { answer: () => null },
    {
      answer: () => {
        throw 'vault is locked';
      },
    },
  ])('no hint row without a stored hint (%#)', async ({ answer }) => {
    backend.handlers.set('get_password_hint_cmd', answer);
    renderScreen('unlock');
    await waitFor(() => expect(backend.calls('get_password_hint_cmd')).toHaveLength(1));
    await act(async () => {});
    expect(document.querySelector('.master-password-hint-row')).toBeNull();
  });
});

describe('forced reset', () => {
  const openReset = async () => {
    renderScreen('unlock');
    await userEvent.click(screen.getByRole('button', { name: 'Forgot password?' }));
    return screen.getByRole('alertdialog', { name: 'Forgot your password?' });
  };

  it('needs the danger confirmation; Cancel returns to the form without resetting', async () => {
    const card = await openReset();
    expect(card).toHaveAccessibleDescription(
      "Resetting will permanently delete all saved passwords. Your sessions and folders will be kept, but you'll need to re-enter passwords on first connect.",
    );
    expect(within(card).getByText('Continue with reset?')).toBeInTheDocument();
    expect(within(card).getByRole('button', { name: 'Reset' })).toHaveClass('btn', 'btn-danger');
    await userEvent.click(within(card).getByRole('button', { name: 'Cancel' }));
    expect(screen.getByRole('dialog', { name: 'Enter Master Password' })).toBeInTheDocument();
    expect(backend.calls('force_reset_master_password_cmd')).toEqual([]);
    expect(onReset).not.toHaveBeenCalled();
  });

  it('"Resetting..." disables both buttons; success calls onReset', async () => {
    const reset = deferred<null>();
    backend.handlers.set('force_reset_master_password_cmd', () => reset.promise);
    const card = await openReset();
    await userEvent.click(within(card).getByRole('button', { name: 'Reset' }));
    expect(within(card).getByRole('button', { name: 'Resetting...' })).toBeDisabled();
    expect(within(card).getByRole('button', { name: 'Cancel' })).toBeDisabled();
    await act(async () => reset.resolve(null));
    expect(onReset).toHaveBeenCalledTimes(1);
    expect(screen.queryByRole('alertdialog')).toBeNull();
  });

  it.each([
    { thrown: 'Failed to remove master.json: Permission denied', shown: 'Failed to remove master.json: Permission denied' },
    { thrown: undefined, shown: 'Failed to reset.' },
  ])('a failed reset returns to the form showing "$shown"', async ({ thrown, shown }) => {
    backend.handlers.set('force_reset_master_password_cmd', () => {
      throw thrown;
    });
    const card = await openReset();
    await userEvent.click(within(card).getByRole('button', { name: 'Reset' }));
    expect(await screen.findByRole('dialog', { name: 'Enter Master Password' })).toBeInTheDocument();
    expect(errorBox()).toHaveTextContent(shown);
    expect(onReset).not.toHaveBeenCalled();
  });
});

describe('PasswordStrengthMeter', () => {
  it.each([
    { password: 'abcdefgh', score: 1, label: 'Weak' },
    { password: 'Abcdefgh', score: 2, label: 'Fair' },
    { password: 'Abcdefg1', score: 3, label: 'Good' },
    { password: 'Abcdef1!', score: 4, label: 'Strong' },
    { password: 'Aa1!', score: 3, label: 'Good' },
    { password: 'abcdefg', score: 0, label: '' },
    { password: 'abcdefghijkl', score: 2, label: 'Fair' },
    { password: 'Abcdefghijk1!', score: 4, label: 'Strong' },
    { password: 'abc def', score: 1, label: 'Weak' },
    { password: 'ÄÖÜ', score: 1, label: 'Weak' },
  ])('$password scores $score', ({ password, score, label }) => {
    expect(passwordStrength(password)).toBe(score);
    render(<PasswordStrengthMeter password={password} />);
    const bars = Array.from(document.querySelectorAll('.password-strength-bar'));
    expect(bars.map((bar) => bar.getAttribute('data-filled'))).toEqual(
      [1, 2, 3, 4].map((n) => String(n <= score)),
    );
    expect(document.querySelector('.password-strength-label')).toHaveTextContent(label === '' ? /^$/ : label);
  });

  it('renders nothing for an empty password and colours filled bars by the score', () => {
    const { container, rerender } = render(<PasswordStrengthMeter password="" />);
    expect(container).toBeEmptyDOMElement();
    rerender(<PasswordStrengthMeter password="Abcdef1!" />);
    const bars = document.querySelectorAll<HTMLElement>('.password-strength-bar');
    expect(bars[3].style.background).toBe('rgb(34, 197, 94)');
    rerender(<PasswordStrengthMeter password="abcdefgh" />);
    expect(bars[0].style.background).toBe('var(--color-error)');
  });
});

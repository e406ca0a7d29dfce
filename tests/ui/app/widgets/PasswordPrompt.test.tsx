import { fireEvent, render, screen, waitFor } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { describe, expect, it, vi } from 'vitest';
import { PasswordPrompt, passwordTooShortMessage } from '../../../../ui/app/widgets/PasswordPrompt';
import type { PasswordPromptProps } from '../../../../ui/app/widgets/PasswordPrompt';

function setup(props: Partial<PasswordPromptProps> = {}) {
  const onClose = vi.fn();
  const onConfirm = vi.fn();
  const all: PasswordPromptProps = { isOpen: true, onClose, onConfirm, title: 'Export Password', ...props };
  const view = render(<PasswordPrompt {...all} />);
  const rerender = (more: Partial<PasswordPromptProps>) => view.rerender(<PasswordPrompt {...all} {...more} />);
  return { ...view, onClose, onConfirm, rerender };
}

const passwordField = () => screen.getByLabelText('Password') as HTMLInputElement;
const submitButton = (label = 'Confirm') => screen.getByRole('button', { name: label });

describe('PasswordPrompt submit rules', () => {
  it.each([
    { minLength: 1, typed: '', result: 'disabled' },
    { minLength: 1, typed: 'a', result: 'accepted' },
    { minLength: 8, typed: '', result: 'disabled' },
    { minLength: 8, typed: 'a', result: 'Password must be at least 8 characters.' },
    { minLength: 8, typed: 'abcdefg', result: 'Password must be at least 8 characters.' },
    { minLength: 8, typed: 'abcdefgh', result: 'accepted' },
    // four emoji are eight UTF-16 code units, as the back end counts them
    { minLength: 8, typed: '😀😀😀😀', result: 'accepted' },
    { minLength: 8, typed: '😀😀😀', result: 'Password must be at least 8 characters.' },
  ])('minLength $minLength, typed "$typed": $result', async ({ minLength, typed, result }) => {
    const { onConfirm } = setup({ minLength });
    if (typed) fireEvent.change(passwordField(), { target: { value: typed } });
    if (result === 'disabled') {
      expect(submitButton()).toBeDisabled();
      return;
    }
    await userEvent.click(submitButton());
    if (result === 'accepted') {
      expect(onConfirm).toHaveBeenCalledWith(typed);
      expect(screen.queryByRole('alert')).toBeNull();
    } else {
      expect(onConfirm).not.toHaveBeenCalled();
      expect(screen.getByRole('alert')).toHaveTextContent(result);
    }
  });

  it.each([
    [1, 'Password must be at least 1 character.'],
    [2, 'Password must be at least 2 characters.'],
    [8, 'Password must be at least 8 characters.'],
  ])('words the minimum %i as "%s"', (minLength, text) => {
    expect(passwordTooShortMessage(minLength)).toBe(text);
  });

  it('with a minimum of one, Enter in an empty field submits nothing', async () => {
    const { onConfirm } = setup({ minLength: 1 });
    await userEvent.type(passwordField(), '{Enter}');
    expect(onConfirm).not.toHaveBeenCalled();
    expect(screen.queryByRole('alert')).toBeNull();
  });

  it('refuses a confirmation that differs, then accepts a matching one', async () => {
    const { onConfirm } = setup({ requireConfirmation: true, confirmLabel: 'Export' });
    await userEvent.type(passwordField(), 'correct horse');
    await userEvent.type(screen.getByLabelText('Confirm Password'), 'correct horse!');
    await userEvent.click(submitButton('Export'));
    expect(screen.getByRole('alert')).toHaveTextContent('Passwords do not match.');
    expect(onConfirm).not.toHaveBeenCalled();

    await userEvent.type(screen.getByLabelText('Confirm Password'), '{Backspace}');
    await userEvent.click(submitButton('Export'));
    expect(onConfirm).toHaveBeenCalledExactlyOnceWith('correct horse');
    expect(screen.queryByRole('alert')).toBeNull();
  });

  it('checks the length before the confirmation', async () => {
    setup({ requireConfirmation: true });
    await userEvent.type(passwordField(), 'short');
    await userEvent.type(screen.getByLabelText('Confirm Password'), 'other');
    await userEvent.click(submitButton());
    expect(screen.getByRole('alert')).toHaveTextContent('Password must be at least 8 characters.');
  });

  it('submits with Enter in the field', async () => {
    const { onConfirm } = setup({ minLength: 1, confirmLabel: 'Connect' });
    await userEvent.type(passwordField(), 'pw{Enter}');
    expect(onConfirm).toHaveBeenCalledExactlyOnceWith('pw');
  });
});

describe('PasswordPrompt holds no password after handing it on', () => {
  it('empties both fields once the caller has the password, and stays open', async () => {
    const { onConfirm, container } = setup({ requireConfirmation: true });
    await userEvent.type(passwordField(), 'hunter2hunter2');
    await userEvent.type(screen.getByLabelText('Confirm Password'), 'hunter2hunter2');
    await userEvent.click(submitButton());
    expect(onConfirm).toHaveBeenCalledWith('hunter2hunter2');
    expect(screen.getByRole('dialog')).toBeInTheDocument();
    const values = Array.from(container.querySelectorAll('input')).map((input) => input.value);
    expect(values).toEqual(['', '']);
    expect(submitButton()).toBeDisabled();
  });

  it('reopens after a failed attempt with empty fields, hidden text and no error', async () => {
    const { rerender } = setup({ requireConfirmation: true });
    await userEvent.type(passwordField(), 'abc');
    await userEvent.click(screen.getAllByRole('button', { name: 'Show password' })[0]);
    await userEvent.click(submitButton());
    expect(screen.getByRole('alert')).toBeInTheDocument();

    rerender({ isOpen: false });
    expect(screen.queryByRole('dialog')).toBeNull();
    rerender({ isOpen: true });
    expect(passwordField().value).toBe('');
    expect(passwordField().type).toBe('password');
    expect((screen.getByLabelText('Confirm Password') as HTMLInputElement).value).toBe('');
    expect(screen.queryByRole('alert')).toBeNull();
  });
});

describe('PasswordPrompt opening and closing', () => {
  it('renders nothing while closed', () => {
    const { container } = setup({ isOpen: false });
    expect(container).toBeEmptyDOMElement();
  });

  it('shows title, description and labels, and focuses the password field', async () => {
    setup({
      title: 'Enter SSH Password',
      description: 'Password required for root@example.org',
      minLength: 1,
      confirmLabel: 'Connect',
    });
    expect(screen.getByRole('dialog', { name: 'Enter SSH Password' })).toBeInTheDocument();
    expect(screen.getByText('Password required for root@example.org')).toBeInTheDocument();
    expect(passwordField()).toHaveAttribute('placeholder', 'Enter password');
    expect(passwordField()).toHaveAttribute('autocomplete', 'off');
    expect(screen.queryByLabelText('Confirm Password')).toBeNull();
    await waitFor(() => expect(passwordField()).toHaveFocus());
  });

  it.each([
    ['Cancel', () => userEvent.click(screen.getByRole('button', { name: 'Cancel' }))],
    ['the close button', () => userEvent.click(screen.getByRole('button', { name: 'Close' }))],
    ['Escape in the field', () => userEvent.type(passwordField(), '{Escape}')],
    ['a press on the backdrop', async () => fireEvent.mouseDown(screen.getByRole('dialog').parentElement!)],
  ])('closes on %s', async (_how, act) => {
    const { onClose, onConfirm } = setup();
    await act();
    expect(onClose).toHaveBeenCalledTimes(1);
    expect(onConfirm).not.toHaveBeenCalled();
  });

  it('does not close on a press inside the dialog', () => {
    const { onClose } = setup();
    fireEvent.mouseDown(screen.getByRole('dialog'));
    fireEvent.mouseDown(passwordField());
    expect(onClose).not.toHaveBeenCalled();
  });
});

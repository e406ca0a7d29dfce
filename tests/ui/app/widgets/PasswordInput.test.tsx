import { render, screen } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { useState } from 'react';
import { describe, expect, it, vi } from 'vitest';
import { PasswordInput } from '../../../../ui/app/widgets/PasswordInput';

function Controlled({ onChange }: { onChange: (value: string) => void }) {
  const [value, setValue] = useState('');
  return (
    <PasswordInput
      id="pw"
      value={value}
      placeholder="Current master password"
      onChange={(next) => {
        onChange(next);
        setValue(next);
      }}
    />
  );
}

describe('PasswordInput', () => {
  it('passes every change on and toggles visibility without taking the focus', async () => {
    const onChange = vi.fn();
    render(<Controlled onChange={onChange} />);
    const input = screen.getByPlaceholderText('Current master password') as HTMLInputElement;
    await userEvent.type(input, 'ab');
    expect(onChange.mock.calls).toEqual([['a'], ['ab']]);
    expect(input.type).toBe('password');

    await userEvent.click(screen.getByRole('button', { name: 'Show password' }));
    expect(input.type).toBe('text');
    expect(input).toHaveFocus();
    await userEvent.type(input, 'c');
    expect(input.value).toBe('abc');

    await userEvent.click(screen.getByRole('button', { name: 'Hide password' }));
    expect(input.type).toBe('password');
    expect(input).toHaveFocus();
  });

  it('disables field and toggle together', () => {
    render(<PasswordInput value="" onChange={() => {}} disabled />);
    expect(screen.getByRole('button', { name: 'Show password' })).toBeDisabled();
    expect(document.querySelector('input')).toBeDisabled();
  });
});

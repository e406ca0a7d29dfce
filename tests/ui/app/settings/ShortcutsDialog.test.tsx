import { fireEvent, render, screen } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { describe, expect, it, vi } from 'vitest';
import { ShortcutsDialog } from '../../../../ui/app/settings/ShortcutsDialog';
import { modifierLabel } from '../../../../ui/app/settings/shortcuts';

function renderDialog(platform = 'Linux x86_64') {
  vi.spyOn(navigator, 'platform', 'get').mockReturnValue(platform);
  const onClose = vi.fn();
  render(
    <>
      <button type="button">outside</button>
      <ShortcutsDialog onClose={onClose} />
    </>,
  );
  return onClose;
}

const rows = () =>
  Array.from(document.querySelectorAll('.shortcuts-row')).map((row) => [
    row.querySelector('.shortcuts-description')?.textContent,
    row.querySelector('.shortcuts-key')?.textContent,
  ]);

describe('ShortcutsDialog', () => {
  it('lists every shortcut by section with Ctrl off the Mac', () => {
    renderDialog();
    expect(screen.getByRole('dialog', { name: 'Keyboard Shortcuts' })).toBeInTheDocument();
    expect(Array.from(document.querySelectorAll('.shortcuts-section-title')).map((t) => t.textContent)).toEqual([
      'General',
      'SFTP File Browser',
      'File Editor',
      'Terminal',
    ]);
    expect(rows()).toEqual([
      ['Toggle shortcuts panel', 'Ctrl + /'],
      ['Open settings', 'Ctrl + ,'],
      ['Search files in current directory', 'Ctrl + F'],
      ['Navigate file list', '↑ / ↓'],
      ['Open selected file or folder', 'Enter'],
      ['Delete selected item', 'Delete'],
      ['Jump to file starting with letter', 'A – Z'],
      ['Close search / deselect', 'Escape'],
      ['Save file to server', 'Ctrl + S'],
      ['Close editor', 'Escape'],
      ['Copy (when text selected)', 'Ctrl + C'],
      ['Paste', 'Ctrl + V'],
    ]);
  });

  it('shows the ⌘ sign on a Mac', () => {
    renderDialog('MacIntel');
    expect(rows()[0]).toEqual(['Toggle shortcuts panel', '⌘ + /']);
  });

  it.each([
    ['MacIntel', '⌘'],
    ['macOS-ish', '⌘'],
    ['iMac', '⌘'],
    ['Linux x86_64', 'Ctrl'],
    ['Win32', 'Ctrl'],
    ['', 'Ctrl'],
  ])('platform "%s" gives the modifier %s', (platform, label) => {
    expect(modifierLabel(platform)).toBe(label);
  });

  it('closes on Escape anywhere in the document', async () => {
    const onClose = renderDialog();
    screen.getByRole('button', { name: 'outside' }).focus();
    await userEvent.keyboard('{Escape}');
    expect(onClose).toHaveBeenCalledTimes(1);
  });

  it('closes on its ✕ button and on a click on the backdrop, not on a click inside', async () => {
    const onClose = renderDialog();
    const dialog = screen.getByRole('dialog');
    await userEvent.click(dialog);
    await userEvent.click(screen.getByText('Paste'));
    expect(onClose).not.toHaveBeenCalled();

    await userEvent.click(screen.getByRole('button', { name: '✕' }));
    expect(onClose).toHaveBeenCalledTimes(1);
    fireEvent.click(dialog.parentElement!);
    expect(onClose).toHaveBeenCalledTimes(2);
  });
});

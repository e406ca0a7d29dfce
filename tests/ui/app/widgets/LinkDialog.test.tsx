import { fireEvent, render, screen } from '@testing-library/react';
import { describe, expect, it, vi } from 'vitest';
import { LinkDialog } from '../../../../ui/app/widgets/LinkDialog';

const link = { uri: 'https://docs.example:8443/a?b=c', host: 'docs.example:8443' };

describe('LinkDialog', () => {
  it('shows host and full URL and opens only on Open', () => {
    const onOpen = vi.fn();
    const onClose = vi.fn();
    render(<LinkDialog link={link} onOpen={onOpen} onClose={onClose} />);
    const dialog = screen.getByRole('dialog', { name: 'Open URL in browser?' });
    expect(dialog).toHaveTextContent('This link will open in your default browser. Verify the host before continuing.');
    expect(dialog.querySelector('.link-dialog__host')).toHaveTextContent('docs.example:8443');
    expect(dialog.querySelector('.link-dialog__url')).toHaveTextContent(link.uri);
    fireEvent.click(screen.getByRole('button', { name: 'Open' }));
    expect(onOpen).toHaveBeenCalledTimes(1);
    expect(onClose).not.toHaveBeenCalled();
  });

  it.each([
    ['Cancel', () => fireEvent.click(screen.getByRole('button', { name: 'Cancel' }))],
    ['the close button', () => fireEvent.click(screen.getByRole('button', { name: 'Close' }))],
    ['Escape', () => fireEvent.keyDown(screen.getByRole('dialog'), { key: 'Escape' })],
    ['a press on the backdrop', () => fireEvent.mouseDown(document.querySelector('.dialog-overlay')!)],
  ])('closes without opening on %s', (_name, act) => {
    const onOpen = vi.fn();
    const onClose = vi.fn();
    render(<LinkDialog link={link} onOpen={onOpen} onClose={onClose} />);
    act();
    expect(onClose).toHaveBeenCalledTimes(1);
    expect(onOpen).not.toHaveBeenCalled();
  });
});

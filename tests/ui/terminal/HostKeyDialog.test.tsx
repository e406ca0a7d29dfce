import { fireEvent, render, screen, waitFor } from '@testing-library/react';
import { beforeEach, describe, expect, it, vi } from 'vitest';
import type { HostKeyEvent } from '../../../ui/app/backendTypes';
import { HostKeyDialog } from '../../../ui/terminal/HostKeyDialog';
import { deferred, installBridge } from './fakeBridge';

const unknownKey: HostKeyEvent = {
  attempt_id: 'prompt-1',
  host: 'web.example',
  port: 2222,
  key_type: 'ssh-ed25519',
  fingerprint: 'SHA256:newnewnew',
  status: 'new',
  old_fingerprint: null,
  old_key_type: null,
};
const changedKey: HostKeyEvent = {
  ...unknownKey,
  status: 'changed',
  old_key_type: 'ssh-rsa',
  old_fingerprint: 'SHA256:oldoldold',
};

let bridge: ReturnType<typeof installBridge>;
beforeEach(() => {
  bridge = installBridge();
});

describe('HostKeyDialog', () => {
  it('shows an unknown server with its key and sends an accept with the prompt id', async () => {
    const onDone = vi.fn();
    render(<HostKeyDialog event={unknownKey} waiting={0} onDone={onDone} />);
    const dialog = screen.getByRole('alertdialog', { name: 'Unknown Server' });
    expect(dialog).toHaveAccessibleDescription(
      "This is your first connection to web.example:2222. Please verify the server's fingerprint before continuing.",
    );
    expect(screen.getByText('Host Verification')).toBeInTheDocument();
    expect(screen.getByText('Server Key')).toBeInTheDocument();
    expect(screen.getByText('SHA256:newnewnew')).toHaveClass('host-key-detail-value', 'host-key-fp');
    expect(screen.queryByText(/more server/)).toBeNull();

    fireEvent.click(screen.getByRole('button', { name: 'Accept & Connect' }));
    await waitFor(() => expect(onDone).toHaveBeenCalledTimes(1));
    expect(bridge.calls('respond_host_key')).toEqual([
      { host: 'web.example', port: 2222, accepted: true, attemptId: 'prompt-1' },
    ]);
  });

  it('warns about a changed key and shows both keys', async () => {
    const onDone = vi.fn();
    render(<HostKeyDialog event={changedKey} waiting={2} onDone={onDone} />);
    expect(screen.getByRole('alertdialog', { name: 'Server Identity Changed' })).toBeInTheDocument();
    expect(screen.getByText('WARNING: HOST KEY HAS CHANGED')).toBeInTheDocument();
    expect(screen.getByText('Previously Trusted Key')).toBeInTheDocument();
    expect(screen.getByText('SHA256:oldoldold')).toBeInTheDocument();
    expect(screen.getByText('New Key Presented')).toBeInTheDocument();
    expect(
      screen.getByText('If you did not expect this change, do NOT accept. Someone may be intercepting your connection.'),
    ).toBeInTheDocument();
    expect(screen.getByText('2 more servers are waiting for verification.')).toBeInTheDocument();
    expect(screen.getByRole('button', { name: 'Accept Changed Key' })).toHaveClass('host-key-accept-danger-btn');

    fireEvent.click(screen.getByRole('button', { name: 'Reject' }));
    await waitFor(() => expect(onDone).toHaveBeenCalled());
    expect(bridge.calls('respond_host_key')[0]).toMatchObject({ accepted: false, attemptId: 'prompt-1' });
  });

  it.each([
    ['old key type', { old_key_type: null }],
    ['old fingerprint', { old_fingerprint: null }],
  ])('leaves out the previous key when the event lacks its %s', (_name, lack) => {
    render(<HostKeyDialog event={{ ...changedKey, ...lack }} waiting={1} onDone={() => {}} />);
    expect(screen.queryByText('Previously Trusted Key')).toBeNull();
    expect(screen.getByText('New Key Presented')).toBeInTheDocument();
    expect(screen.getByText('1 more server is waiting for verification.')).toBeInTheDocument();
  });

  it('sends one decision for a quick double click and disables both buttons meanwhile', async () => {
    const reply = deferred<null>();
    bridge.handlers.set('respond_host_key', () => reply.promise);
    const onDone = vi.fn();
    render(<HostKeyDialog event={unknownKey} onDone={onDone} />);
    const accept = screen.getByRole('button', { name: 'Accept & Connect' });
    fireEvent.click(accept);
    fireEvent.click(accept);
    fireEvent.click(screen.getByRole('button', { name: 'Reject' }));
    expect(accept).toBeDisabled();
    expect(screen.getByRole('button', { name: 'Reject' })).toBeDisabled();
    reply.resolve(null);
    await waitFor(() => expect(onDone).toHaveBeenCalledTimes(1));
    expect(bridge.calls('respond_host_key')).toHaveLength(1);
  });

  it('shows a failed delivery and lets the user answer again', async () => {
    let failures = 1;
    bridge.handlers.set('respond_host_key', () => {
      if (failures-- > 0) throw 'missing field `host`';
      return null;
    });
    const onDone = vi.fn();
    render(<HostKeyDialog event={unknownKey} onDone={onDone} />);
    fireEvent.click(screen.getByRole('button', { name: 'Accept & Connect' }));
    expect(await screen.findByRole('alert')).toHaveTextContent(
      'Failed to send host key decision: missing field `host`. Please try again.',
    );
    expect(onDone).not.toHaveBeenCalled();
    const accept = screen.getByRole('button', { name: 'Accept & Connect' });
    expect(accept).toBeEnabled();
    fireEvent.click(accept);
    await waitFor(() => expect(onDone).toHaveBeenCalledTimes(1));
    expect(screen.queryByRole('alert')).toBeNull();
  });

  it('cannot be dismissed with Escape or a click outside the card', () => {
    const onDone = vi.fn();
    render(<HostKeyDialog event={unknownKey} onDone={onDone} />);
    const dialog = screen.getByRole('alertdialog');
    fireEvent.keyDown(dialog, { key: 'Escape' });
    fireEvent.keyDown(window, { key: 'Escape' });
    const overlay = document.querySelector('.host-key-overlay')!;
    fireEvent.mouseDown(overlay);
    fireEvent.click(overlay);
    expect(screen.getByRole('alertdialog')).toBeInTheDocument();
    expect(bridge.calls('respond_host_key')).toHaveLength(0);
    expect(onDone).not.toHaveBeenCalled();
  });
});

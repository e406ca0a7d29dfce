import { act, fireEvent, render, screen, waitFor } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import { beforeEach, describe, expect, it, vi } from 'vitest';

const invoke = vi.fn();
vi.mock('../../../ui/app/shell', () => ({ invoke: (...args: unknown[]) => invoke(...args), listen: vi.fn() }));

import { TabBar } from '../../../ui/app/TabBar';
import { settingsStore } from '../../../ui/app/stores/settingsStore';
import { tabStore } from '../../../ui/app/stores/tabStore';

const open = (name: string) => tabStore.getState().openTab({ id: `s-${name}`, name, host: 'h', username: 'u' });
const names = () => tabStore.getState().tabs.map((t) => t.session_name);

beforeEach(() => {
  invoke.mockReset();
  invoke.mockResolvedValue(null);
  tabStore.setState({ tabs: [], activeTabId: null });
  settingsStore.getState().updateSettings({ confirm_close: true });
});

describe('TabBar', () => {
  it('renders nothing without tabs', () => {
    const { container } = render(<TabBar />);
    expect(container).toBeEmptyDOMElement();
  });

  it('shows one tab per open tab and activates on click', async () => {
    const first = open('alpha');
    open('beta');
    render(<TabBar />);
    const tabs = screen.getAllByRole('tab');
    expect(tabs.map((t) => t.textContent)).toEqual(['alpha×', 'beta×']);
    expect(tabs[1]).toHaveAttribute('aria-selected', 'true');
    expect(tabs[1]).toHaveClass('tab', 'tab--active');
    expect(tabs[0].querySelector('.tab-status--connecting')).toHaveAttribute('title', 'connecting');
    await userEvent.click(tabs[0]);
    expect(tabStore.getState().activeTabId).toBe(first);
  });

  it('with confirm_close off closes at once: disconnect first, then the tab, even when disconnect fails', async () => {
    settingsStore.getState().updateSettings({ confirm_close: false });
    const keep = open('keep');
    const gone = open('gone');
    let tabsWhileDisconnecting: string[] = [];
    invoke.mockImplementation(async (cmd: string) => {
      if (cmd === 'disconnect_ssh') {
        tabsWhileDisconnecting = names();
        throw 'No connection for tab';
      }
      return null;
    });
    tabStore.getState().setActiveTab(keep);
    render(<TabBar />);
    await userEvent.click(screen.getAllByRole('button', { name: 'Close tab' })[1]);
    await waitFor(() => expect(names()).toEqual(['keep']));
    expect(tabsWhileDisconnecting).toEqual(['keep', 'gone']);
    expect(invoke).toHaveBeenCalledWith('disconnect_ssh', { tabId: gone });
    expect(tabStore.getState().activeTabId).toBe(keep);
    expect(screen.queryByRole('dialog')).not.toBeInTheDocument();
  });

  it('the close button does not activate its tab', async () => {
    const first = open('a');
    open('b');
    render(<TabBar />);
    await userEvent.click(screen.getAllByRole('button', { name: 'Close tab' })[0]);
    expect(tabStore.getState().activeTabId).not.toBe(first);
  });

  it('asks before closing and closes on "Close"', async () => {
    open('web "prod"');
    render(<TabBar />);
    await userEvent.click(screen.getByRole('button', { name: 'Close tab' }));
    const dialog = screen.getByRole('dialog', { name: 'Close Connection' });
    expect(dialog).toHaveTextContent('Close connection to "web "prod""?');
    const confirm = screen.getByText('Close', { selector: 'button' });
    expect(confirm).toHaveClass('btn-danger');
    expect(confirm).toHaveFocus();
    await userEvent.click(confirm);
    await waitFor(() => expect(names()).toEqual([]));
    expect(invoke.mock.calls[0]).toEqual(['disconnect_ssh', { tabId: expect.any(String) }]);
  });

  it.each([
    ['Escape', () => fireEvent.keyDown(document, { key: 'Escape' })],
    ['Cancel', () => fireEvent.click(screen.getByRole('button', { name: 'Cancel' }))],
    ['the × button', () => fireEvent.click(screen.getByText('×', { selector: '.dialog-close' }))],
    ['a press on the backdrop', () => fireEvent.mouseDown(document.querySelector('.dialog-overlay')!)],
  ])('%s leaves the tab open', async (_how, dismiss) => {
    open('stay');
    render(<TabBar />);
    await userEvent.click(screen.getByRole('button', { name: 'Close tab' }));
    act(() => dismiss());
    expect(screen.queryByRole('dialog')).not.toBeInTheDocument();
    expect(names()).toEqual(['stay']);
    expect(invoke).not.toHaveBeenCalled();
  });

  it('a press inside the dialog does not dismiss it', async () => {
    open('stay');
    render(<TabBar />);
    await userEvent.click(screen.getByRole('button', { name: 'Close tab' }));
    fireEvent.mouseDown(screen.getByText(/Close connection to/));
    expect(screen.getByRole('dialog')).toBeInTheDocument();
  });

  it('names the tab "session" when it has no name', async () => {
    open('');
    render(<TabBar />);
    await userEvent.click(screen.getByRole('button', { name: 'Close tab' }));
    expect(screen.getByRole('dialog')).toHaveTextContent('Close connection to "session"?');
  });
});

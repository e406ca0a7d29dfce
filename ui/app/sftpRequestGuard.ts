// Keeps SFTP calls from acting on a connection that changed under them: refuses calls while
// the terminal is not connected, drops answers of a superseded SFTP generation, and turns a
// lost connection into one recognisable text plus the window event for the browser.
import { invoke } from './shell';
import { tabStore } from './stores/tabStore';
import { dispatchAppEvent } from './windowEvents';

const LOST = 'SFTP_CONNECTION_LOST: ';
const NOT_CONNECTED = 'SFTP_CONNECTION_LOST: SSH is not connected';
const RECONNECT = 'SFTP_CONNECTION_LOST: Reconnect SFTP to continue';
const STALE = 'SFTP_STALE_REQUEST: Connection changed';

const LOSS_PATTERN =
  /SFTP_CONNECTION_LOST|(?:^|: )Timeout$|RecvError:|SendError:|channel (?:is )?closed|broken pipe|connection (?:reset|closed|lost)|no connection|not connected/i;

const sftpGenerations = new Map<string, number>();
const sftpLostTabs = new Set<string>();

export function isSftpLoss(message: string): boolean {
  return LOSS_PATTERN.test(message);
}

function tabStatus(tabId: string) {
  return tabStore.getState().tabs.find((tab) => tab.id === tabId)?.status;
}

export async function sftpRequestGuard<T>(command: string, args: { tabId: string } & Record<string, unknown>): Promise<T> {
  const tabId = args.tabId;
  if (tabStatus(tabId) !== 'connected') throw new Error(NOT_CONNECTED);
  if (command === 'sftp_open') {
    sftpGenerations.set(tabId, (sftpGenerations.get(tabId) ?? 0) + 1);
    sftpLostTabs.delete(tabId);
  } else if (sftpLostTabs.has(tabId)) {
    throw new Error(RECONNECT);
  }

  const generation = sftpGenerations.get(tabId);
  let leftConnected = false;
  const unsubscribe = tabStore.subscribe(() => {
    if (tabStatus(tabId) !== 'connected') leftConnected = true;
  });
  const isStale = () => leftConnected || sftpGenerations.get(tabId) !== generation;

  try {
    let result: T;
    try {
      result = await invoke<T>(command, args);
    } catch (failure) {
      if (isStale()) throw new Error(STALE);
      const text = typeof failure === 'string' ? failure : String(failure);
      if (isSftpLoss(text)) {
        sftpLostTabs.add(tabId);
        sftpGenerations.set(tabId, (sftpGenerations.get(tabId) ?? 0) + 1);
        dispatchAppEvent('tarnowick:sftp-disconnected', { tabId });
        throw new Error(LOST + text);
      }
      throw failure;
    }
    if (isStale()) throw new Error(STALE);
    return result;
  } finally {
    unsubscribe();
    if (tabStatus(tabId) === undefined) {
      sftpGenerations.delete(tabId);
      sftpLostTabs.delete(tabId);
    }
  }
}

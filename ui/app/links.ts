// Links that leave the app: which ones may open, and how. The window itself never navigates
// away from the app; an opened link goes to the default browser.

export interface LinkTarget {
  uri: string;
  host: string;
}

/** What a link may open: only plain http and https URLs without a user name or password. */
export function linkTarget(uri: string): LinkTarget | null {
  let url: URL;
  try {
    url = new URL(uri);
  } catch {
    return null;
  }
  if (url.protocol !== 'http:' && url.protocol !== 'https:') return null;
  if (url.username !== '' || url.password !== '') return null;
  return { uri, host: url.host };
}

/** Hands a confirmed link to the shell, which opens new windows in the default browser. */
export function openInBrowser(target: LinkTarget): void {
  window.open(target.uri, '_blank');
}

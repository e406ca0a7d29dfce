import { describe, expect, it } from 'vitest';
import { linkTarget } from '../../../ui/app/links';

describe('links', () => {
  it.each([
    ['https://example.com/docs?q=1', 'example.com'],
    ['http://10.0.0.5:8080/', '10.0.0.5:8080'],
  ])('%j waits for confirmation with host %j', (uri, host) => {
    expect(linkTarget(uri)).toEqual({ uri, host });
  });

  it.each([
    ['not a URL', 'example.com/path'],
    ['file scheme', 'file:///etc/passwd'],
    ['javascript scheme', 'javascript:alert(1)'],
    ['ftp scheme', 'ftp://example.com/'],
    ['user name', 'https://admin@example.com/'],
    ['user and password', 'https://a:b@example.com/'],
  ])('does nothing for %s', (_name, uri) => {
    expect(linkTarget(uri)).toBeNull();
  });
});

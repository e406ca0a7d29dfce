import { describe, expect, it } from 'vitest';
import type { HostKeyEvent } from '../../../ui/app/backendTypes';
import { dropAnswered, enqueueHostKey } from '../../../ui/terminal/hostKeyQueue';

const prompt = (attempt_id: string, host = 'a.example', port = 22, fingerprint = 'SHA256:aaa'): HostKeyEvent => ({
  attempt_id,
  host,
  port,
  key_type: 'ssh-ed25519',
  fingerprint,
  status: 'new',
  old_fingerprint: null,
  old_key_type: null,
});

const ids = (queue: HostKeyEvent[]) => queue.map((e) => e.attempt_id);

describe('host-key prompt queue', () => {
  it('appends in arrival order and ignores a second delivery of the same prompt', () => {
    let queue: HostKeyEvent[] = [];
    queue = enqueueHostKey(queue, prompt('p1'));
    queue = enqueueHostKey(queue, prompt('p2', 'b.example'));
    const before = queue;
    queue = enqueueHostKey(queue, { ...prompt('p1'), fingerprint: 'SHA256:other' });
    expect(queue).toBe(before);
    expect(ids(queue)).toEqual(['p1', 'p2']);
  });

  it.each([
    { name: 'same host, port and key: settled too', other: prompt('p2'), left: [] as string[] },
    { name: 'other port', other: prompt('p2', 'a.example', 2222), left: ['p2'] },
    { name: 'other host', other: prompt('p2', 'b.example'), left: ['p2'] },
    { name: 'other key for the same server', other: prompt('p2', 'a.example', 22, 'SHA256:bbb'), left: ['p2'] },
  ])('one answer drops the answered prompt and the ones it settles: $name', ({ other, left }) => {
    const answered = prompt('p1');
    const queue = [answered, other, prompt('p3', 'c.example')];
    expect(ids(dropAnswered(queue, answered))).toEqual([...left, 'p3']);
  });
});

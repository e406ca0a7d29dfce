import type { HostKeyEvent } from '../app/backendTypes';

/** Appends a prompt; a second delivery of the same prompt id changes nothing. */
export function enqueueHostKey(queue: HostKeyEvent[], event: HostKeyEvent): HostKeyEvent[] {
  return queue.some((queued) => queued.attempt_id === event.attempt_id) ? queue : [...queue, event];
}

/** One answer settles every queued prompt for the same host, port and key, as the back end does. */
export function dropAnswered(queue: HostKeyEvent[], answered: HostKeyEvent): HostKeyEvent[] {
  return queue.filter(
    (e) =>
      e.attempt_id !== answered.attempt_id &&
      !(e.host === answered.host && e.port === answered.port && e.fingerprint === answered.fingerprint),
  );
}

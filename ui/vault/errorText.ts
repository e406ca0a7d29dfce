/** The back end rejects with its own text; anything else gets the caller's fallback. */
export function errorText(error: unknown, fallback: string): string {
  return typeof error === 'string' && error !== '' ? error : fallback;
}

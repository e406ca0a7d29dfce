/** The back end rejects with its own text, shown as it stands; anything else gets the fallback. */
export function failureText(error: unknown, fallback: string): string {
  return typeof error === 'string' ? error : fallback;
}

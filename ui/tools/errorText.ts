/** The back end rejects with its own text, shown as it stands. */
export function errorText(error: unknown): string {
  if (typeof error === 'string') return error;
  return error instanceof Error ? error.message : String(error);
}

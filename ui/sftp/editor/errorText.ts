// The guard rejects with Error objects and passes the back end's plain strings through.
export function errorText(failure: unknown): string {
  return failure instanceof Error ? failure.message : String(failure);
}

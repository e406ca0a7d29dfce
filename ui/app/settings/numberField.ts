/**
 * The whole number a field's text stands for, or null when it is empty, not a whole number or
 * outside [min, max]. Only a non-null result is stored, so an emptied or half-typed field never
 * writes 0 or an out-of-range value into the settings.
 */
export function parseBoundedInteger(text: string, min: number, max: number): number | null {
  const trimmed = text.trim();
  if (trimmed === '') return null;
  const value = Number(trimmed);
  if (!Number.isInteger(value) || value < min || value > max) return null;
  return value;
}

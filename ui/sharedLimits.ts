// The figures the page shares with the backend have one home, limits.json at
// the top of the tree; CMake generates the backend's constants from it and
// the page's build hands the same values to the page.
import { readFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

export type SharedLimits = Readonly<Record<string, number>>;

/** The figures of a limits.json text: an object of positive whole numbers. */
export function parseLimits(text: string): SharedLimits {
  const value: unknown = JSON.parse(text);
  if (typeof value !== 'object' || value === null || Array.isArray(value)) {
    throw new Error('limits.json holds no object');
  }
  for (const [name, figure] of Object.entries(value)) {
    if (typeof figure !== 'number' || !Number.isSafeInteger(figure) || figure < 1) {
      throw new Error(`limits.json: ${name} must be a positive whole number`);
    }
  }
  return value as SharedLimits;
}

/** The figures of this checkout. */
export function readLimits(): SharedLimits {
  const file = join(dirname(fileURLToPath(import.meta.url)), '..', 'limits.json');
  return parseLimits(readFileSync(file, 'utf8'));
}

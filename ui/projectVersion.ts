// The program's version has one home, project(VERSION) in CMakeLists.txt; the
// page's build reads it from there.
import { readFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

/** The VERSION given to the project() command of a CMakeLists.txt text. */
export function parseProjectVersion(cmake: string): string {
  const call = /^[ \t]*project[ \t]*\(([^)]*)\)/im.exec(cmake);
  const version = call ? /(?:^|\s)VERSION\s+(\d+(?:\.\d+){0,3})(?=\s|$)/.exec(call[1]!) : null;
  if (!version) throw new Error('project() in CMakeLists.txt gives no VERSION');
  return version[1]!;
}

/** The text of this checkout's CMakeLists.txt. */
export function readCMakeLists(): string {
  return readFileSync(join(dirname(fileURLToPath(import.meta.url)), '..', 'CMakeLists.txt'), 'utf8');
}

/** The version of this checkout's CMakeLists.txt. */
export function readProjectVersion(): string {
  return parseProjectVersion(readCMakeLists());
}

// Everything the page learns of the program at build time, from the homes the
// backend's build reads too: the name and version from CMakeLists.txt, the
// shared figures from limits.json. The page has no other way to learn them.
import { readCMakeLists, parseProjectVersion } from './projectVersion.ts';
import { readLimits } from './sharedLimits.ts';

/** The name users see, set(TARNO_SHOWN_NAME ...) in a CMakeLists.txt text. */
export function parseShownName(cmake: string): string {
  const set = /^[ \t]*set[ \t]*\([ \t]*TARNO_SHOWN_NAME[ \t]+([A-Za-z0-9._-]+)[ \t]*\)/im.exec(cmake);
  if (!set) throw new Error('CMakeLists.txt sets no TARNO_SHOWN_NAME');
  return set[1]!;
}

/** Build-time constants of the page (Vite `define`). */
export function pageBuildConstants(): Record<string, string> {
  const cmake = readCMakeLists();
  return {
    __APP_VERSION__: JSON.stringify(parseProjectVersion(cmake)),
    __SHOWN_NAME__: JSON.stringify(parseShownName(cmake)),
    __SHARED_LIMITS__: JSON.stringify(readLimits()),
  };
}

// Which log lines the Logs page shows: a case-insensitive text filter and
// the three kinds of line, by their source tag.

export type LogKind = 'out' | 'err' | 'log';

export const LOG_KINDS: readonly { kind: LogKind; label: string }[] = [
  { kind: 'out', label: 'OUT' },
  { kind: 'err', label: 'ERR' },
  { kind: 'log', label: 'LOG' },
];

export type KindSet = Readonly<Record<LogKind, boolean>>;

export const ALL_KINDS: KindSet = { out: true, err: true, log: true };

export interface LogFilter {
  text: string;
  kinds: KindSet;
}

export const SHOW_ALL: LogFilter = { text: '', kinds: ALL_KINDS };

/** The kind a line's tag names; a line without a tag (none comes from the core) has none. */
export function lineKind(line: string): LogKind | null {
  if (line.startsWith('[OUT] ')) return 'out';
  if (line.startsWith('[ERR] ')) return 'err';
  if (line.startsWith('[LOG] ')) return 'log';
  return null;
}

const SYNTAX = /[\\^$.*+?()[\]{}|/]/g;

const ASCII = /^[\x00-\x7f]*$/;

/**
 * The test for one filter. The text is matched as a plain substring, ignoring
 * case; a regular expression does that without making a lower-case copy of
 * every line (a line may be 48 KiB long) on every keystroke. Unicode case
 * folding is asked for only when the text needs it: it makes the engine scan
 * several times slower (1,000 lines of 48 KiB: 37 ms instead of 8, and 256 ms
 * the first time a pattern runs), and an ASCII text differs under it only in
 * matching the long s and the Kelvin sign.
 */
export function lineMatcher(filter: LogFilter): (line: string) => boolean {
  const { kinds } = filter;
  const allKinds = kinds.out && kinds.err && kinds.log;
  const kindOk = (line: string) => {
    if (allKinds) return true;
    const kind = lineKind(line);
    return kind === null || kinds[kind];
  };
  if (filter.text === '') return kindOk;
  const flags = ASCII.test(filter.text) ? 'i' : 'iu';
  const pattern = new RegExp(filter.text.replace(SYNTAX, '\\$&'), flags);
  return (line) => kindOk(line) && pattern.test(line);
}

export function isShowingAll(filter: LogFilter): boolean {
  return filter.text === '' && filter.kinds.out && filter.kinds.err && filter.kinds.log;
}

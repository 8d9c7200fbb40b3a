// Pure formatting and buffer rules shared by the root view and the pages.

/** Most lines the root view keeps; older ones are dropped first. */
export const LOG_LIMIT = 1000;

/** "{h}h {m}m {s}s", "{m}m {s}s" or "{s}s"; hours are not folded into days. */
export function formatUptime(totalSecs: number): string {
  const hours = Math.floor(totalSecs / 3600);
  const minutes = Math.floor((totalSecs % 3600) / 60);
  const seconds = totalSecs % 60;
  if (hours > 0) return `${hours}h ${minutes}m ${seconds}s`;
  if (minutes > 0) return `${minutes}m ${seconds}s`;
  return `${seconds}s`;
}

export type LogLineClass = 'log-err' | 'log-info' | null;

/** Error lines win over log lines, wherever the marker stands in the line. */
export function logLineClass(line: string): LogLineClass {
  if (line.includes('[ERR]')) return 'log-err';
  if (line.includes('[LOG]')) return 'log-info';
  return null;
}

/** Line numbers are right-aligned to four characters; longer ones are left as they are. */
export function padLineNumber(position: number): string {
  return String(position).padStart(4, ' ');
}

/**
 * Reference form of the buffer rule: the last LOG_LIMIT - 1 lines plus the new one.
 * The root view uses LogRing for speed; both must agree line for line.
 */
export function appendLog(buffer: readonly string[], line: string): string[] {
  const keep = buffer.length >= LOG_LIMIT ? buffer.slice(buffer.length - (LOG_LIMIT - 1)) : buffer.slice();
  keep.push(line);
  return keep;
}

/** Badge on the Logs item: nothing for an empty buffer, "999+" once it is full. */
export function badgeText(count: number): string | null {
  if (count <= 0) return null;
  return count > 999 ? '999+' : String(count);
}

/** Failure value of a bridge call as the text shown in an error box. */
export function errorText(e: unknown): string {
  if (typeof e === 'string') return e;
  if (e instanceof Error) return e.message;
  return String(e);
}

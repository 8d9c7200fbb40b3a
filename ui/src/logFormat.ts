// How log lines and their count are shown: colour class, line number, badge.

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

/** Badge on the Logs item: nothing for an empty buffer, "999+" once it is full. */
export function badgeText(count: number): string | null {
  if (count <= 0) return null;
  return count > 999 ? '999+' : String(count);
}

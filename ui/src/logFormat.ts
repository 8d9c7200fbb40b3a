// How log lines and their count are shown: colour class, line number, badge.
import { LOG_LINES } from './limits';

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

/** The most a badge counts before it turns into "N+": one less than the lines held, so "N+" shows exactly while the buffer is full. */
export const BADGE_MOST = LOG_LINES - 1;

/** Badge on the Logs item: nothing for an empty buffer, "{BADGE_MOST}+" once it is full. */
export function badgeText(count: number): string | null {
  if (count <= 0) return null;
  return count > BADGE_MOST ? `${BADGE_MOST}+` : String(count);
}

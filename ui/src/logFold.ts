// Long log lines are shown folded to their start until the user asks for all
// of them: laying out 48 KiB of wrapping text costs the page far more than the
// line is worth while it scrolls past, and a folded row costs no more than a
// line of the fold's length.

/** Lines longer than this (in UTF-16 code units) are folded. */
export const FOLD_ABOVE = 2048;

/** How much of a folded line stays shown: about two rows of the view, like a short line. */
export const FOLDED_LENGTH = 160;

export function isFolded(line: string): boolean {
  return line.length > FOLD_ABOVE;
}

/** The start a folded line shows, never ending inside a surrogate pair. */
export function foldedStart(line: string): string {
  let end = FOLDED_LENGTH;
  const last = line.charCodeAt(end - 1);
  if (last >= 0xd800 && last <= 0xdbff) end--;
  return line.slice(0, end);
}

/** The unfold control's text; the size is the line's, rounded up to whole KB. */
export function showAllLabel(line: string): string {
  return `show all (${Math.ceil(line.length / 1024)} KB)`;
}

// Reads the JSON text of an array of strings a slice at a time, so that a
// long list (a keys file of 100,000 lines is a reply of over a megabyte)
// never holds up the page for longer than a slice. JSON.parse of such a reply
// blocks the page for 100 ms and more.

/** Replies shorter than this are parsed at once. */
export const SLICE_FROM_LENGTH = 64 * 1024;
/** Longest run of a slice before the page gets the thread back, in ms. */
export const SLICE_MS = 6;
/** Elements read between two looks at the clock. */
const CLOCK_EVERY = 512;

const CONTROL = /[\u0000-\u001f]/g;

/** Index of the first character below U+0020 at or after `from`, or Infinity. */
function findControl(text: string, from: number): number {
  CONTROL.lastIndex = from;
  return CONTROL.exec(text)?.index ?? Infinity;
}

const isSpace = (c: number) => c === 0x20 || c === 0x0a || c === 0x0d || c === 0x09;

/**
 * An array of strings read from its JSON text. Strings without an escape are
 * cut out of the text as they are, unless they hold a raw control character,
 * which JSON refuses; a string with escapes is handed to JSON.parse alone,
 * which gives exactly what JSON.parse of the whole would.
 */
export class StringArrayReader {
  private pos = 0;
  private started = false;
  private finished = false;
  /** Where the next backslash at or after pos is, found once for many strings. */
  private nextBackslash = -1;
  /** Where the next raw control character is, likewise (JSON refuses them inside strings). */
  private nextControl = -1;
  readonly values: string[] = [];

  constructor(private readonly text: string) {}

  get done(): boolean {
    return this.finished;
  }

  /** Reads on until the array ends or `deadline` (performance.now()) has passed. */
  step(deadline: number = Infinity): boolean {
    const t = this.text;
    if (!this.started) {
      this.skipSpace();
      this.expect(0x5b); // [
      this.skipSpace();
      this.started = true;
      if (t.charCodeAt(this.pos) === 0x5d) return this.end();
    }
    let n = 0;
    while (!this.finished) {
      this.values.push(this.readString());
      this.skipSpace();
      const c = t.charCodeAt(this.pos);
      if (c === 0x5d) return this.end();
      if (c !== 0x2c) this.fail();
      this.pos++;
      this.skipSpace();
      if (++n % CLOCK_EVERY === 0 && performance.now() >= deadline) break;
    }
    return this.finished;
  }

  private end(): boolean {
    this.pos++;
    this.skipSpace();
    if (this.pos !== this.text.length) this.fail();
    this.finished = true;
    return true;
  }

  private readString(): string {
    const t = this.text;
    const open = this.pos;
    if (t.charCodeAt(open) !== 0x22) this.fail();
    const close = t.indexOf('"', open + 1);
    if (close < 0) this.fail();
    if (this.nextBackslash !== Infinity && this.nextBackslash <= open) {
      const found = t.indexOf('\\', open + 1);
      this.nextBackslash = found < 0 ? Infinity : found;
    }
    if (this.nextBackslash > close) {
      if (this.nextControl !== Infinity && this.nextControl <= open) this.nextControl = findControl(t, open + 1);
      if (this.nextControl < close) {
        this.pos = this.nextControl;
        this.fail();
      }
      this.pos = close + 1;
      return t.slice(open + 1, close);
    }
    // Escapes: the string ends at the first quote not escaped itself.
    let i = open + 1;
    for (;;) {
      const c = t.charCodeAt(i);
      if (Number.isNaN(c)) this.fail();
      if (c === 0x5c) i += 2;
      else if (c === 0x22) break;
      else i++;
    }
    this.pos = i + 1;
    const value: unknown = JSON.parse(t.slice(open, i + 1));
    return value as string;
  }

  private skipSpace(): void {
    const t = this.text;
    while (isSpace(t.charCodeAt(this.pos))) this.pos++;
  }

  private expect(code: number): void {
    if (this.text.charCodeAt(this.pos) !== code) this.fail();
    this.pos++;
  }

  private fail(): never {
    throw new SyntaxError(`not a JSON array of strings (at ${this.pos})`);
  }
}

const nextTurn = () => new Promise<void>((resolve) => setTimeout(resolve, 0));

/**
 * The array of strings in `text`, read in slices of about SLICE_MS with the
 * page's own work (input, frames) in between. Any other JSON value is parsed
 * whole, as JSON.parse would.
 */
export async function parseStringArray(text: string): Promise<unknown> {
  if (text.length < SLICE_FROM_LENGTH) return JSON.parse(text);
  const reader = new StringArrayReader(text);
  try {
    while (!reader.step(performance.now() + SLICE_MS)) await nextTurn();
  } catch {
    return JSON.parse(text);
  }
  return reader.values;
}

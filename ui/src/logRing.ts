import { LOG_LINES } from './limits';

/**
 * The log buffer as a fixed ring, so a burst of lines costs O(1) per line and
 * nothing is copied until a frame is drawn. Every line ever pushed gets an id
 * one greater than the previous one (ids survive clear), which lets the Logs
 * page update its rows incrementally.
 */
export class LogRing {
  private readonly slots: string[];
  private start = 0;
  private count = 0;
  private pushed = 0;

  constructor(readonly capacity: number = LOG_LINES) {
    this.slots = new Array<string>(capacity);
  }

  get length(): number {
    return this.count;
  }

  /** Id of the oldest line held (equals nextId when empty). */
  get firstId(): number {
    return this.pushed - this.count;
  }

  /** Id the next pushed line will get. */
  get nextId(): number {
    return this.pushed;
  }

  push(line: string): void {
    if (this.count < this.capacity) {
      this.slots[(this.start + this.count) % this.capacity] = line;
      this.count++;
    } else {
      this.slots[this.start] = line;
      this.start = (this.start + 1) % this.capacity;
    }
    this.pushed++;
  }

  /** Line at position index (0 = oldest). */
  at(index: number): string {
    if (index < 0 || index >= this.count) throw new RangeError(`log index ${index} out of range`);
    return this.slots[(this.start + index) % this.capacity] as string;
  }

  clear(): void {
    this.start = 0;
    this.count = 0;
    this.slots.fill('');
  }

  toArray(): string[] {
    const out = new Array<string>(this.count);
    for (let i = 0; i < this.count; i++) out[i] = this.at(i);
    return out;
  }
}

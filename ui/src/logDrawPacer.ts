/** Least time between two draws of the log while lines keep coming. */
export const LOG_DRAW_INTERVAL_MS = 100;
/** Drawing may take at most 1/DRAW_SHARE of the page's time while lines keep coming. */
const DRAW_SHARE = 8;
/** Even a very slow draw leaves the view at most this far behind. */
const MAX_INTERVAL_MS = 1000;

/**
 * Decides when the log is drawn again after lines came in: in an animation
 * frame, never twice in one frame, and while lines keep coming only after a
 * pause several times as long as the last draw took, and at least
 * LOG_DRAW_INTERVAL_MS. Each draw moves the whole log view, and repainting
 * it costs far more than taking in a batch of lines; long lines arrive a few
 * per batch, so drawing after every batch left the view far behind its
 * lines. The first line after a quiet spell is drawn in the next frame.
 */
export class LogDrawPacer {
  private frame = 0;
  private timer: ReturnType<typeof setTimeout> | null = null;
  private lastDraw = -Infinity;
  private interval = LOG_DRAW_INTERVAL_MS;

  constructor(private readonly draw: () => void) {}

  /** Lines came in: draw them at the earliest allowed frame. */
  request(): void {
    if (this.frame !== 0 || this.timer !== null) return;
    const wait = this.lastDraw + this.interval - performance.now();
    if (wait <= 0) {
      this.frame = requestAnimationFrame(this.run);
      return;
    }
    this.timer = setTimeout(() => {
      this.timer = null;
      this.frame = requestAnimationFrame(this.run);
    }, wait);
  }

  cancel(): void {
    if (this.frame !== 0) cancelAnimationFrame(this.frame);
    if (this.timer !== null) clearTimeout(this.timer);
    this.frame = 0;
    this.timer = null;
  }

  private readonly run = (): void => {
    this.frame = 0;
    const start = performance.now();
    this.lastDraw = start;
    this.draw();
    // A task queued now runs once the frame is laid out and painted, so its
    // delay is what the draw cost, paint included.
    setTimeout(() => {
      const cost = performance.now() - start;
      this.interval = Math.min(MAX_INTERVAL_MS, Math.max(LOG_DRAW_INTERVAL_MS, DRAW_SHARE * cost));
    }, 0);
  };
}

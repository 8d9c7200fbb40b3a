import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { LOG_DRAW_INTERVAL_MS, LogDrawPacer } from '../../ui/src/logDrawPacer';
import { manualFrames } from './fakeBridge';

describe('LogDrawPacer', () => {
  let frames: ReturnType<typeof manualFrames>;
  beforeEach(() => {
    vi.useFakeTimers();
    frames = manualFrames();
  });
  afterEach(() => vi.unstubAllGlobals());

  it('draws the first lines in the next frame, once for a whole burst', () => {
    const draw = vi.fn();
    const pacer = new LogDrawPacer(draw);
    for (let i = 0; i < 100; i++) pacer.request();
    expect(frames.pending).toBe(1);
    frames.run();
    expect(draw).toHaveBeenCalledTimes(1);
  });

  it('while lines keep coming, draws again only after the interval, and then draws what came meanwhile', () => {
    const draw = vi.fn();
    const pacer = new LogDrawPacer(draw);
    pacer.request();
    frames.run();
    vi.advanceTimersByTime(0); // the draw's cost is measured
    pacer.request();
    pacer.request();
    vi.advanceTimersByTime(LOG_DRAW_INTERVAL_MS - 1);
    expect(frames.pending).toBe(0);
    vi.advanceTimersByTime(1);
    expect(frames.pending).toBe(1);
    frames.run();
    expect(draw).toHaveBeenCalledTimes(2);
    // After a quiet spell the next line is drawn in the next frame again.
    vi.advanceTimersByTime(LOG_DRAW_INTERVAL_MS);
    pacer.request();
    expect(frames.pending).toBe(1);
  });

  it('after a slow draw waits several times as long as it took', () => {
    const pacer = new LogDrawPacer(() => vi.advanceTimersByTime(100));
    pacer.request();
    frames.run();
    vi.advanceTimersByTime(0);
    pacer.request();
    vi.advanceTimersByTime(699);
    expect(frames.pending).toBe(0);
    vi.advanceTimersByTime(1);
    expect(frames.pending).toBe(1);
  });

  it('draws nothing after cancel, whether a frame or a wait was pending', () => {
    const draw = vi.fn();
    const pacer = new LogDrawPacer(draw);
    pacer.request();
    pacer.cancel();
    frames.run();
    expect(draw).not.toHaveBeenCalled();

    pacer.request();
    frames.run();
    pacer.request();
    pacer.cancel();
    vi.advanceTimersByTime(10 * LOG_DRAW_INTERVAL_MS);
    frames.run();
    expect(draw).toHaveBeenCalledTimes(1);
  });
});

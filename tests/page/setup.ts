import { cleanup } from '@testing-library/preact';
import { afterEach, vi } from 'vitest';
import { setBridge } from '../../ui/src/bridge';

afterEach(() => {
  cleanup();
  setBridge(null);
  vi.useRealTimers();
  vi.unstubAllGlobals();
});

import { defineConfig } from 'vitest/config';
import { pageBuildConstants } from './ui/buildConstants.ts';
import { scaled } from './tests/page/timeScale.ts';

export default defineConfig({
  define: pageBuildConstants(),
  esbuild: { jsx: 'automatic', jsxImportSource: 'preact' },
  test: {
    include: ['tests/page/**/*.test.{ts,tsx}'],
    environment: 'happy-dom',
    restoreMocks: true,
    // Generous for a loaded machine: a test that hangs still ends, one that is
    // merely slow passes.
    testTimeout: scaled(30_000),
    hookTimeout: scaled(120_000),
    setupFiles: ['tests/page/setup.ts'],
  },
});

import { defineConfig } from 'vitest/config';
import { pageBuildConstants } from './ui/projectVersion.ts';

export default defineConfig({
  define: pageBuildConstants(),
  esbuild: { jsx: 'automatic', jsxImportSource: 'preact' },
  test: {
    include: ['tests/page/**/*.test.{ts,tsx}'],
    environment: 'happy-dom',
    restoreMocks: true,
    setupFiles: ['tests/page/setup.ts'],
  },
});

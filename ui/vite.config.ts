import { fileURLToPath } from 'node:url';
import { defineConfig } from 'vite';
import { pageBuildConstants } from './buildConstants.ts';

const uiDir = fileURLToPath(new URL('.', import.meta.url));

// The native build embeds exactly index.html plus one .js and one .css asset,
// so everything that would add files (public dir, source maps, split chunks) is off.
export default defineConfig({
  root: uiDir,
  base: '/',
  publicDir: false,
  define: pageBuildConstants(),
  esbuild: { jsx: 'automatic', jsxImportSource: 'preact' },
  build: {
    outDir: fileURLToPath(new URL('../dist', import.meta.url)),
    emptyOutDir: true,
    sourcemap: false,
    // Keep the style sheet as written: rule order and values stay readable in the binary.
    cssMinify: false,
    modulePreload: { polyfill: false },
    assetsInlineLimit: 0,
  },
});

import { fileURLToPath } from 'node:url';
import { defineConfig } from 'vite';

const entry = fileURLToPath(new URL('main.ts', import.meta.url));

// The page-side bridge script: one classic script without imports, which the
// native build embeds beside the page and the shell injects as a user script.
export default defineConfig({
  publicDir: false,
  build: {
    outDir: fileURLToPath(new URL('../../dist/page-api', import.meta.url)),
    emptyOutDir: true,
    sourcemap: false,
    // Readable in the binary and in the inspector, like the old hand-written script.
    minify: false,
    // An entry without exports defines no global, so the required name goes unused.
    lib: { entry, formats: ['iife'], name: 'unused', fileName: () => 'pageApi.js' },
    // The script runs in strict mode, as its module sources did.
    rollupOptions: { output: { strict: true } },
  },
});

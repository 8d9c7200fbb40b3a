// @vitest-environment node
import { mkdtempSync, readFileSync, readdirSync, rmSync, statSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, relative } from 'node:path';
import { fileURLToPath } from 'node:url';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { build } from 'vite';

// The native build embeds the output directory as its asset table and serves
// it under fixed paths, so the set of files and the document head are a contract.
const configFile = fileURLToPath(new URL('../../ui/vite.config.ts', import.meta.url));
let outDir: string;

function assets() {
  const files = listFiles(outDir);
  return { js: files.find((f) => f.endsWith('.js'))!, css: files.find((f) => f.endsWith('.css'))! };
}

function listFiles(dir: string): string[] {
  return readdirSync(dir).flatMap((name) => {
    const full = join(dir, name);
    return statSync(full).isDirectory() ? listFiles(full) : [relative(outDir, full)];
  });
}

beforeAll(async () => {
  outDir = mkdtempSync(join(tmpdir(), 'tarno-ui-build-'));
  await build({ configFile, logLevel: 'silent', build: { outDir, emptyOutDir: true } });
}, 60_000);

afterAll(() => {
  if (outDir) rmSync(outDir, { recursive: true, force: true });
});

describe('built page', () => {
  it('consists of the document, one script and one style sheet', () => {
    const files = listFiles(outDir).sort();
    expect(files).toHaveLength(3);
    expect(files).toContain('index.html');
    expect(assets().js).toMatch(/^assets\/index-[\w-]+\.js$/);
    expect(assets().css).toMatch(/^assets\/index-[\w-]+\.css$/);
  });

  it('names both assets in the head, in order, and holds only the root in the body', () => {
    const html = readFileSync(join(outDir, 'index.html'), 'utf8');
    const { css, js } = assets();
    expect(html.startsWith('<!doctype html>')).toBe(true);
    expect(html).toContain('<html lang="en">');
    const head = html.slice(html.indexOf('<head>') + 6, html.indexOf('</head>'));
    const tags = head.match(/<[a-z]+[^>]*>/g);
    expect(tags).toEqual([
      '<meta charset="UTF-8" />',
      '<meta name="viewport" content="width=device-width, initial-scale=1.0" />',
      '<title>',
      `<script type="module" crossorigin src="/${js}">`,
      `<link rel="stylesheet" crossorigin href="/${css}">`,
    ]);
    expect(head).toContain('<title>tarno VPN</title>');
    const body = html.slice(html.indexOf('<body>') + 6, html.indexOf('</body>'));
    expect(body.trim()).toBe('<div id="root"></div>');
  });

  it('keeps the style sheet rules in their written order', () => {
    const sheet = readFileSync(join(outDir, assets().css), 'utf8');
    const order = [':root', '.app-layout', '::-webkit-scrollbar', '.page', '.status-hero', '.mode-tabs', '.keys-list', '.log-page', '.features-page'];
    const positions = order.map((sel) => sheet.search(new RegExp(`(^|[}\\s])${sel.replace(/[.:]/g, '\\$&')}\\s*\\{`)));
    expect(positions.every((p) => p >= 0)).toBe(true);
    expect([...positions].sort((a, b) => a - b)).toEqual(positions);
  });
});

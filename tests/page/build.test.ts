// @vitest-environment node
import { mkdtempSync, readFileSync, readdirSync, rmSync, statSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, relative } from 'node:path';
import { fileURLToPath } from 'node:url';
import { runInNewContext } from 'node:vm';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { build } from 'vite';
import { scaled } from './timeScale';

// The native build embeds the output directory as its asset table and serves
// it under fixed paths, so the set of files and the document head are a contract.
const configFile = fileURLToPath(new URL('../../ui/vite.config.ts', import.meta.url));
const pageApiConfigFile = fileURLToPath(new URL('../../ui/page-api/vite.config.ts', import.meta.url));
let outDir: string;
let pageApiDir: string;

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
  pageApiDir = mkdtempSync(join(tmpdir(), 'tarno-page-api-build-'));
  await build({ configFile, logLevel: 'silent', build: { outDir, emptyOutDir: true } });
  await build({ configFile: pageApiConfigFile, logLevel: 'silent', build: { outDir: pageApiDir, emptyOutDir: true } });
}, scaled(120_000));

afterAll(() => {
  for (const dir of [outDir, pageApiDir]) if (dir) rmSync(dir, { recursive: true, force: true });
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

// The shell injects this file as a classic script before the page loads.
describe('built page API script', () => {
  it('is one strict classic script that adds only the bridge and the delivery function', async () => {
    expect(readdirSync(pageApiDir)).toEqual(['pageApi.js']);
    const code = readFileSync(join(pageApiDir, 'pageApi.js'), 'utf8');
    expect(code).not.toMatch(/^\s*(import|export)\b/m);
    // Strict for all of it: the directive opens the script or the function wrapping all of it.
    expect(code).toMatch(/^(\(function\(\) \{\s*)?"use strict";/);
    expect(code.trimEnd().endsWith('})();') || !code.startsWith('(')).toBe(true);

    const posted: string[] = [];
    const port = {
      postMessage: (m: string) => {
        posted.push(m);
        return Promise.resolve({ ok: true, v: 7 });
      },
    };
    const window: Record<string, unknown> = {};
    Object.defineProperty(window, 'webkit', { value: { messageHandlers: { tarno: port } } });
    window.window = window;
    runInNewContext(code, window);

    expect(Object.keys(window).sort()).toEqual(['bridge', 'window']);
    const bridge = window.bridge as { invoke(c: string, a?: unknown): Promise<unknown> };
    expect(Object.isFrozen(bridge)).toBe(true);
    await expect(bridge.invoke('get_status')).resolves.toBe(7);
    expect(posted).toEqual(['{"cmd":"get_status","args":{}}']);
    expect(typeof window.__tarnoDeliver).toBe('function');
  });
});

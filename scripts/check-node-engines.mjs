#!/usr/bin/env node
// Checks that every package in package-lock.json declares engines that accept
// the Node.js releases the page is built with: Debian 12's own (18.19, with its
// npm 9.2) and the 20 and 22 lines. A package that drops one of them fails here
// instead of on a user's machine. Usage: scripts/check-node-engines.mjs [LOCK]
import { readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';

const NODE_VERSIONS = ['18.19.0', '20.0.0', '22.0.0'];
const NPM_VERSIONS = ['9.2.0'];

// A version as [major, minor, patch]; missing parts of a partial stay null.
function parse(text) {
  const m = /^v?(\d+|[xX*])?(?:\.(\d+|[xX*]))?(?:\.(\d+|[xX*]))?(?:[-+][0-9A-Za-z.+-]*)?$/.exec(text);
  if (!m) throw new Error(`not a version: ${text}`);
  return m.slice(1, 4).map((p) => (p === undefined || /^[xX*]$/.test(p) ? null : Number(p)));
}

function compare(a, b) {
  for (let i = 0; i < 3; ++i) if (a[i] !== b[i]) return a[i] < b[i] ? -1 : 1;
  return 0;
}

const filled = (p) => p.map((n) => n ?? 0);

// The smallest version above every version the partial covers.
function above(p) {
  if (p[0] === null) return null;
  if (p[1] === null) return [p[0] + 1, 0, 0];
  if (p[2] === null) return [p[0], p[1] + 1, 0];
  return [p[0], p[1], p[2] + 1];
}

// One comparator such as ">=18", "^20.19.0", "~1.2" or "1.x" as a test.
function comparator(text) {
  const m = /^(\^|~>?|>=|<=|>|<|=)?(.*)$/.exec(text);
  const op = m[1] ?? '';
  const p = parse(m[2] || '*');
  const low = filled(p);
  const up = above(p);
  const within = (v) => compare(v, low) >= 0 && (up === null || compare(v, up) < 0);
  switch (op) {
    case '>=':
      return (v) => compare(v, low) >= 0;
    case '>':
      return (v) => (up === null ? false : compare(v, up) >= 0);
    case '<':
      return (v) => compare(v, low) < 0 && p[0] !== null;
    case '<=':
      return (v) => up === null || compare(v, up) < 0;
    case '^': {
      // Up to the next change of the first non-zero part given.
      let next;
      if (p[0] === null) next = null;
      else if (p[0] > 0 || p[1] === null) next = [p[0] + 1, 0, 0];
      else if (p[1] > 0 || p[2] === null) next = [0, p[1] + 1, 0];
      else next = [0, 0, p[2] + 1];
      return (v) => compare(v, low) >= 0 && (next === null || compare(v, next) < 0);
    }
    case '~':
    case '~>': {
      const next = p[0] === null ? null : p[1] === null ? [p[0] + 1, 0, 0] : [p[0], p[1] + 1, 0];
      return (v) => compare(v, low) >= 0 && (next === null || compare(v, next) < 0);
    }
    default:
      return within;
  }
}

// Whether version satisfies range (node-semver's grammar, without prereleases).
export function satisfies(version, range) {
  const v = filled(parse(version));
  return range.split('||').some((alternative) => {
    const text = alternative.trim().replace(/(\^|~>?|>=|<=|>|<|=)\s+/g, '$1');
    const hyphen = /^(\S+)\s+-\s+(\S+)$/.exec(text);
    if (hyphen) {
      const up = above(parse(hyphen[2]));
      return compare(v, filled(parse(hyphen[1]))) >= 0 && (up === null || compare(v, up) < 0);
    }
    const parts = text === '' ? ['*'] : text.split(/\s+/);
    return parts.every((part) => comparator(part)(v));
  });
}

// Cases of the range reading itself, so a mistake there cannot pass a package.
const SELF_CHECK = [
  ['18.19.0', '>=18', true],
  ['18.19.0', '>=18.19.1', false],
  ['18.19.0', '^18.0.0 || >=20.0.0', true],
  ['18.19.0', '^20.19.0 || >=22.12.0', false],
  ['22.0.0', '^20.19.0 || >=22.12.0', false],
  ['20.0.0', '^18.18.0 || ^20.9.0 || >=21.1.0', false],
  ['22.0.0', '^18.18.0 || ^20.9.0 || >=21.1.0', true],
  ['18.19.0', '>= 12', true],
  ['18.19.0', '14 || 16 || >=18', true],
  ['18.19.0', '<18', false],
  ['18.19.0', '>16 <=18', true],
  ['18.19.0', '>18', false],
  ['18.19.0', '~18.18.0', false],
  ['18.19.0', '12.x || 14.x || >=16.x', true],
  ['18.19.0', '16 - 18', true],
  ['20.0.0', '16 - 18', false],
  ['18.19.0', '*', true],
  ['0.2.5', '^0.2.3', true],
  ['0.3.0', '^0.2.3', false],
];

function main() {
  for (const [version, range, want] of SELF_CHECK) {
    if (satisfies(version, range) !== want) {
      console.error(`check-node-engines: reads "${range}" wrongly for ${version}`);
      process.exit(2);
    }
  }
  const lockPath = process.argv[2] ?? fileURLToPath(new URL('../package-lock.json', import.meta.url));
  const lock = JSON.parse(readFileSync(lockPath, 'utf8'));
  const failures = [];
  let checked = 0;
  for (const [path, entry] of Object.entries(lock.packages ?? {})) {
    const engines = entry.engines;
    if (!engines || Array.isArray(engines)) continue;
    const name = path === '' ? '(the project)' : `${path.replace(/^.*node_modules\//, '')}@${entry.version}`;
    for (const [engine, versions] of [['node', NODE_VERSIONS], ['npm', NPM_VERSIONS]]) {
      if (typeof engines[engine] !== 'string') continue;
      ++checked;
      const refused = versions.filter((v) => !satisfies(v, engines[engine]));
      if (refused.length) failures.push(`${name}: ${engine} "${engines[engine]}" refuses ${refused.join(', ')}`);
    }
  }
  if (failures.length) {
    console.error(`Packages whose engines refuse a Node.js the page must build with:\n  ${failures.join('\n  ')}`);
    process.exit(1);
  }
  console.log(`engines of ${checked} declarations accept Node.js ${NODE_VERSIONS.join(', ')} and npm ${NPM_VERSIONS.join(', ')}`);
}

if (process.argv[1] === fileURLToPath(import.meta.url)) main();

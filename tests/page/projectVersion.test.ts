// @vitest-environment node
import { describe, expect, it } from 'vitest';
import { parseProjectVersion } from '../../ui/projectVersion.ts';

describe('parseProjectVersion', () => {
  it.each([
    ['project(tarno-gui VERSION 3.4.5 LANGUAGES CXX)', '3.4.5'],
    ['cmake_minimum_required(VERSION 3.25)\nproject(tarno-gui VERSION 2.10.3 LANGUAGES CXX)', '2.10.3'],
    ['project(tarno-gui LANGUAGES CXX VERSION 1.2)', '1.2'],
    ['PROJECT(tarno-gui\n  VERSION 1.2.3.4\n  LANGUAGES CXX)', '1.2.3.4'],
    ['# project(old VERSION 9.9.9)\nproject(tarno-gui VERSION 0.2.0)', '0.2.0'],
  ])('%j -> %s', (text, version) => {
    expect(parseProjectVersion(text)).toBe(version);
  });

  it.each([
    ['no project() at all', 'cmake_minimum_required(VERSION 3.25)'],
    ['project() without a version', 'cmake_minimum_required(VERSION 3.25)\nproject(tarno-gui LANGUAGES CXX)'],
    ['a version that is no number', 'project(tarno-gui VERSION next)'],
    ['a name that only ends in VERSION', 'project(NO_VERSION 1.0)'],
  ])('refuses %s', (_name, text) => {
    expect(() => parseProjectVersion(text)).toThrow('no VERSION');
  });
});

/** The program's version, from project(VERSION) in CMakeLists.txt; replaced at build time. */
declare const __APP_VERSION__: string;

/** The program's version, from project(VERSION) in CMakeLists.txt; replaced at build time. */
declare const __APP_VERSION__: string;
/** The name users see, TARNO_SHOWN_NAME in CMakeLists.txt; replaced at build time. */
declare const __SHOWN_NAME__: string;
/** The figures shared with the backend that the page uses, from limits.json; replaced at build time. */
declare const __SHARED_LIMITS__: { readonly log_lines: number };

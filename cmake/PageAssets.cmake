# Included where the program is defined: custom commands must live in the
# directory of the target that uses their output.
# The page and the page API script: npm builds them, embed_assets compresses
# the page into a C++ table and puts the script beside it.
find_program(NPM npm REQUIRED)
set(PAGE_DIR ${CMAKE_BINARY_DIR}/page)
set(PAGE_API_DIR ${CMAKE_BINARY_DIR}/page-api)
set(PAGE_API_SCRIPT ${PAGE_API_DIR}/pageApi.js)
set(NPM_STAMP ${CMAKE_SOURCE_DIR}/node_modules/.package-lock.json)
file(GLOB_RECURSE PAGE_SOURCES CONFIGURE_DEPENDS
  ${CMAKE_SOURCE_DIR}/ui/*.ts ${CMAKE_SOURCE_DIR}/ui/*.tsx ${CMAKE_SOURCE_DIR}/ui/*.css
  ${CMAKE_SOURCE_DIR}/ui/*.html ${CMAKE_SOURCE_DIR}/ui/*.json)
set(PAGE_API_SOURCES ${PAGE_SOURCES})
list(FILTER PAGE_SOURCES EXCLUDE REGEX "/ui/page-api/")
list(FILTER PAGE_API_SOURCES INCLUDE REGEX "/ui/page-api/")
set(NPM_INPUTS ${CMAKE_SOURCE_DIR}/package.json ${CMAKE_SOURCE_DIR}/tsconfig.json ${NPM_STAMP})
add_custom_command(
  OUTPUT ${NPM_STAMP}
  COMMAND ${NPM} ci --no-audit --no-fund
  WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
  DEPENDS ${CMAKE_SOURCE_DIR}/package-lock.json
  COMMENT "Installing the page's npm dependencies")
# The page shows the name and version set in CMakeLists.txt and holds the
# figures of limits.json (ui/buildConstants.ts reads both).
add_custom_command(
  OUTPUT ${PAGE_DIR}/index.html
  COMMAND ${NPM} run --silent build -- --outDir ${PAGE_DIR} --emptyOutDir
  WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
  DEPENDS ${PAGE_SOURCES} ${NPM_INPUTS} ${CMAKE_SOURCE_DIR}/CMakeLists.txt
          ${CMAKE_SOURCE_DIR}/limits.json
  COMMENT "Building the page")
add_custom_command(
  OUTPUT ${PAGE_API_SCRIPT}
  COMMAND ${NPM} run --silent build:page-api -- --outDir ${PAGE_API_DIR} --emptyOutDir
  WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
  DEPENDS ${PAGE_API_SOURCES} ${NPM_INPUTS}
  COMMENT "Building the page API script")

add_executable(embed_assets ${CMAKE_SOURCE_DIR}/tools/embed_assets.cc)
target_link_libraries(embed_assets PRIVATE PkgConfig::BROTLI)
set(ASSET_TABLE ${CMAKE_BINARY_DIR}/generated/asset_table_data.cc)
add_custom_command(
  OUTPUT ${ASSET_TABLE}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/generated
  COMMAND embed_assets ${PAGE_DIR} ${PAGE_API_SCRIPT} ${ASSET_TABLE}
  DEPENDS embed_assets ${PAGE_DIR}/index.html ${PAGE_API_SCRIPT}
  COMMENT "Compressing the page into the asset table")

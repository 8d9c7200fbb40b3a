# Included where the program is defined: custom commands must live in the
# directory of the target that uses their output.
# The page: npm builds it, embed_assets compresses it into a C++ table.
find_program(NPM npm REQUIRED)
set(PAGE_DIR ${CMAKE_BINARY_DIR}/page)
set(NPM_STAMP ${CMAKE_SOURCE_DIR}/node_modules/.package-lock.json)
file(GLOB_RECURSE PAGE_SOURCES CONFIGURE_DEPENDS
  ${CMAKE_SOURCE_DIR}/ui/*.ts ${CMAKE_SOURCE_DIR}/ui/*.tsx ${CMAKE_SOURCE_DIR}/ui/*.css
  ${CMAKE_SOURCE_DIR}/ui/*.html)
add_custom_command(
  OUTPUT ${NPM_STAMP}
  COMMAND ${NPM} ci --no-audit --no-fund
  WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
  DEPENDS ${CMAKE_SOURCE_DIR}/package-lock.json
  COMMENT "Installing the page's npm dependencies")
add_custom_command(
  OUTPUT ${PAGE_DIR}/index.html
  COMMAND ${NPM} run --silent build -- --outDir ${PAGE_DIR} --emptyOutDir
  WORKING_DIRECTORY ${CMAKE_SOURCE_DIR}
  DEPENDS ${PAGE_SOURCES} ${CMAKE_SOURCE_DIR}/package.json ${CMAKE_SOURCE_DIR}/tsconfig.json ${NPM_STAMP}
  COMMENT "Building the page")

add_executable(embed_assets ${CMAKE_SOURCE_DIR}/tools/embed_assets.cc)
target_link_libraries(embed_assets PRIVATE PkgConfig::BROTLI)
set(ASSET_TABLE ${CMAKE_BINARY_DIR}/generated/asset_table_data.cc)
add_custom_command(
  OUTPUT ${ASSET_TABLE}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/generated
  COMMAND embed_assets ${PAGE_DIR} ${ASSET_TABLE}
  DEPENDS embed_assets ${PAGE_DIR}/index.html
  COMMENT "Compressing the page into the asset table")


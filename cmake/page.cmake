# frontend/: npm ci (when node_modules is missing or the lock changed), then the
# esbuild bundle, the vendor files and the flags into frontend/dist. The
# program carries dist/ as a generated table (velmora_page_assets), which the
# test host serves now and the window will serve; the library sits beside
# common and includes nothing above it.
find_program(VELMORA_NPM npm REQUIRED)
set(VELMORA_FRONTEND_DIR "${CMAKE_SOURCE_DIR}/frontend")
set(VELMORA_PAGE_DIST "${VELMORA_FRONTEND_DIR}/dist")
set(VELMORA_PAGE_BUILD_DIR "${CMAKE_BINARY_DIR}/page")
# A build with tests installs every package (the page's tests run Vitest and
# Playwright); one without installs only what the page's build needs, unless
# the full set is there already. Each kind of install leaves its own mark in
# node_modules, which npm ci empties first.
set(velmora_npm_all "${VELMORA_FRONTEND_DIR}/node_modules/.velmora-npm-all")
set(velmora_npm_args ci --no-audit --no-fund --loglevel=error)
if(VELMORA_TESTS)
  set(velmora_npm_installed "${velmora_npm_all}")
  set(velmora_npm_command "${VELMORA_NPM}" ${velmora_npm_args})
else()
  set(velmora_npm_installed "${VELMORA_FRONTEND_DIR}/node_modules/.velmora-npm-build")
  set(velmora_npm_command sh -c
    "all=$1 && shift && [ \"$all\" -nt package-lock.json ] && [ \"$all\" -nt package.json ] || \"$0\" \"$@\""
    "${VELMORA_NPM}" "${velmora_npm_all}" ${velmora_npm_args} --omit=dev)
endif()
add_custom_command(
  OUTPUT "${velmora_npm_installed}"
  COMMAND ${velmora_npm_command}
  COMMAND "${CMAKE_COMMAND}" -E touch "${velmora_npm_installed}"
  WORKING_DIRECTORY "${VELMORA_FRONTEND_DIR}"
  DEPENDS "${VELMORA_FRONTEND_DIR}/package.json" "${VELMORA_FRONTEND_DIR}/package-lock.json"
  COMMENT "Installing the page's npm packages"
  VERBATIM)
file(GLOB_RECURSE velmora_page_sources CONFIGURE_DEPENDS
  "${VELMORA_FRONTEND_DIR}/src/*" "${VELMORA_FRONTEND_DIR}/public/*")
add_custom_command(
  OUTPUT "${VELMORA_PAGE_BUILD_DIR}/dist.stamp"
  COMMAND "${VELMORA_NODE}" scripts/build.mjs --out "${VELMORA_PAGE_DIST}"
          --countries "${CMAKE_SOURCE_DIR}/src/config/country_table.inc"
          --stamp "${VELMORA_PAGE_BUILD_DIR}/dist.stamp"
  WORKING_DIRECTORY "${VELMORA_FRONTEND_DIR}"
  DEPENDS ${velmora_page_sources} "${VELMORA_FRONTEND_DIR}/scripts/build.mjs"
          "${CMAKE_SOURCE_DIR}/src/config/country_table.inc" "${velmora_npm_installed}"
  BYPRODUCTS "${VELMORA_PAGE_DIST}/index.html" "${VELMORA_PAGE_DIST}/app.compiled.js"
  COMMENT "Building the page"
  VERBATIM)
add_custom_command(
  OUTPUT "${VELMORA_PAGE_BUILD_DIR}/page_files.cpp"
  COMMAND "${VELMORA_NODE}" scripts/embed.mjs "${VELMORA_PAGE_DIST}"
          "${VELMORA_PAGE_BUILD_DIR}/page_files.cpp"
  WORKING_DIRECTORY "${VELMORA_FRONTEND_DIR}"
  DEPENDS "${VELMORA_PAGE_BUILD_DIR}/dist.stamp" "${VELMORA_FRONTEND_DIR}/scripts/embed.mjs"
  COMMENT "Embedding the page"
  VERBATIM)
add_library(velmora_page_assets STATIC
  src/page_assets/page_assets.cpp "${VELMORA_PAGE_BUILD_DIR}/page_files.cpp")
target_include_directories(velmora_page_assets PUBLIC "${CMAKE_SOURCE_DIR}/src")
# Its tests check the carried flags against their checksum list.
target_link_libraries(velmora_page_assets PUBLIC velmora_common)

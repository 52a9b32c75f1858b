# The page, built with its own tool chain (npm run build, Vite) into the build directory and
# compiled into the program as GLib resources under /vantrelo/page.
#
# install-deps (npm ci) provides frontend/node_modules. The build reruns when a file that git
# tracks under frontend/ changes; a new file is picked up at the next configure.
include(GResource)
find_program(NPM npm REQUIRED)

set(VANTRELO_PAGE_DIST "${CMAKE_BINARY_DIR}/frontend-dist")

execute_process(
  COMMAND git ls-files -- frontend
  WORKING_DIRECTORY "${PROJECT_SOURCE_DIR}"
  OUTPUT_VARIABLE _frontend_files
  OUTPUT_STRIP_TRAILING_WHITESPACE
  RESULT_VARIABLE _git_result
  ERROR_QUIET)
if(_git_result EQUAL 0 AND _frontend_files)
  string(REPLACE "\n" ";" _frontend_files "${_frontend_files}")
  list(TRANSFORM _frontend_files PREPEND "${PROJECT_SOURCE_DIR}/")
else()
  set(_frontend_files "${PROJECT_SOURCE_DIR}/frontend/index.html"
                      "${PROJECT_SOURCE_DIR}/frontend/package.json"
                      "${PROJECT_SOURCE_DIR}/frontend/vite.config.ts")
endif()
list(FILTER _frontend_files EXCLUDE REGEX "/e2e/|\\.test\\.")

# vantrelo_embed_page(<target>): builds the page and adds its resources to the executable.
function(vantrelo_embed_page target)
  set(_xml "${CMAKE_CURRENT_BINARY_DIR}/page.gresource.xml")
  set(_out "${CMAKE_CURRENT_BINARY_DIR}/${target}_page_resources.c")
  add_custom_command(
    OUTPUT "${_out}"
    COMMAND "${CMAKE_COMMAND}" -E env "VANTRELO_SETTINGS=${VANTRELO_SETTINGS_FILE}"
            "${NPM}" run --silent build -- --outDir "${VANTRELO_PAGE_DIST}" --emptyOutDir
    COMMAND bash "${PROJECT_SOURCE_DIR}/cmake/page-resources.sh" "${VANTRELO_PAGE_DIST}" "${_xml}"
    COMMAND "${GLIB_COMPILE_RESOURCES}" --generate-source --sourcedir "${VANTRELO_PAGE_DIST}"
            --c-name vantrelo_page --target "${_out}" "${_xml}"
    DEPENDS ${_frontend_files} "${VANTRELO_SETTINGS_FILE}" "${PROJECT_SOURCE_DIR}/cmake/page-resources.sh"
    WORKING_DIRECTORY "${PROJECT_SOURCE_DIR}/frontend"
    COMMENT "Building the page and compiling it into resources"
    VERBATIM)
  vantrelo_resource_objects(${target} page "${_out}")
endfunction()

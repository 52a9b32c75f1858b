# Page files compiled into a program as a table (shell/page_bundle.h), where the system has no
# GLib resources (Windows).
#
# vantrelo_page_bundle(<target> DIR <dir> [DEPENDS <files>...]): every file under <dir>.
# vantrelo_bundle_page(<target>): builds the page (npm run build) and bundles it.
include(Frontend)

function(vantrelo_page_bundle target)
  cmake_parse_arguments(arg "" "DIR" "DEPENDS" ${ARGN})
  set(_out "${CMAKE_CURRENT_BINARY_DIR}/${target}_page_bundle.cc")
  add_custom_command(
    OUTPUT "${_out}"
    COMMAND "${CMAKE_COMMAND}" "-DDIST=${arg_DIR}" "-DOUT=${_out}"
            -P "${PROJECT_SOURCE_DIR}/cmake/page-bundle.cmake"
    DEPENDS ${arg_DEPENDS} "${PROJECT_SOURCE_DIR}/cmake/page-bundle.cmake"
    COMMENT "Bundling the page files of ${target}"
    VERBATIM)
  target_sources(${target} PRIVATE "${_out}")
endfunction()

function(vantrelo_bundle_page target)
  set(_out "${CMAKE_CURRENT_BINARY_DIR}/${target}_page_bundle.cc")
  add_custom_command(
    OUTPUT "${_out}"
    COMMAND "${CMAKE_COMMAND}" -E env "VANTRELO_SETTINGS=${VANTRELO_SETTINGS_FILE}"
            "${NPM}" run --silent build -- --outDir "${VANTRELO_PAGE_DIST}" --emptyOutDir
    COMMAND "${CMAKE_COMMAND}" "-DDIST=${VANTRELO_PAGE_DIST}" "-DOUT=${_out}"
            -P "${PROJECT_SOURCE_DIR}/cmake/page-bundle.cmake"
    DEPENDS ${_frontend_files} "${VANTRELO_SETTINGS_FILE}"
            "${PROJECT_SOURCE_DIR}/cmake/page-bundle.cmake"
    WORKING_DIRECTORY "${PROJECT_SOURCE_DIR}/frontend"
    COMMENT "Building the page and bundling it into ${target}"
    VERBATIM)
  target_sources(${target} PRIVATE "${_out}")
endfunction()

# The subsystems of the Windows build, in the top-level order: the Linux build's, less the
# developer tools that only run beside the Linux build (devservice, game-standin) and the
# benchmarks; the tests are those that run under Wine.

# System DLLs outside Windows' known set are delay-loaded (cmake/windows/delay-imports.sh): the
# libraries of these names in the build tree come before mingw-w64's own for every program, so
# none is loaded before the program has restricted its library search to System32.
set(VANTRELO_DELAY_LOADED_DLLS winhttp wintrust dwmapi wtsapi32 iphlpapi mswsock crypt32 bcrypt)
set(_delay_imports "${CMAKE_BINARY_DIR}/delay-imports")
execute_process(
  COMMAND bash "${PROJECT_SOURCE_DIR}/cmake/windows/delay-imports.sh" "${_delay_imports}"
          "/usr/x86_64-w64-mingw32/lib" "x86_64-w64-mingw32-" ${VANTRELO_DELAY_LOADED_DLLS}
  RESULT_VARIABLE _delay_result)
if(NOT _delay_result EQUAL 0)
  message(FATAL_ERROR "making the delay-import libraries failed (cmake/windows/delay-imports.sh)")
endif()
link_directories(BEFORE "${_delay_imports}")

add_subdirectory(platform)
add_subdirectory(engine)
add_subdirectory(configs)
add_subdirectory(privileged)
add_subdirectory(app)
add_subdirectory(shell)
add_subdirectory(main)
add_subdirectory(tools/bridge-console)
add_subdirectory(tools/vantun)
if(VANTRELO_BUILD_TESTS)
  add_subdirectory(tests/windows)
endif()
add_subdirectory(packaging/windows)

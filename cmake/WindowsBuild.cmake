# The subsystems of the Windows build, in the top-level order. Those still without their Windows
# files stay out: the tunnel engine's runtime (device, routes, owner lookup; the option
# VANTRELO_WINDOWS_ENGINE takes it in), the shell with its WebView2 window, and the program.
option(VANTRELO_WINDOWS_ENGINE "Build the tunnel engine's runtime and vantun.exe for Windows" OFF)

add_subdirectory(platform)
add_subdirectory(engine)
add_subdirectory(configs)
add_subdirectory(app)
add_subdirectory(tools/bridge-console)
if(VANTRELO_BUILD_TESTS)
  add_subdirectory(tests/windows)
endif()
add_subdirectory(packaging/windows)

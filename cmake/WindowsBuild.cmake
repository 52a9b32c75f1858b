# The subsystems of the Windows build, in the top-level order: the Linux build's, less the
# developer tools that only run beside the Linux build (devservice, game-standin) and the
# benchmarks; the tests are those that run under Wine.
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

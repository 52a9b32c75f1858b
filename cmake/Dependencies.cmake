# Every third-party library comes from the system (Debian packages). The Windows build has its
# own list (cmake/WindowsDependencies.cmake).
if(VANTRELO_PLATFORM STREQUAL "windows")
  include(WindowsDependencies)
  return()
endif()

find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(nlohmann_json 3.10 REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(CURL REQUIRED)

# Standalone Asio is header-only.
find_path(ASIO_INCLUDE_DIR asio.hpp REQUIRED)
add_library(vantrelo_asio INTERFACE)
add_library(vantrelo::asio ALIAS vantrelo_asio)
target_include_directories(vantrelo_asio SYSTEM INTERFACE "${ASIO_INCLUDE_DIR}")
target_compile_definitions(vantrelo_asio INTERFACE ASIO_STANDALONE ASIO_NO_DEPRECATED)
target_link_libraries(vantrelo_asio INTERFACE Threads::Threads)

if(VANTRELO_BUILD_TESTS)
  find_package(GTest REQUIRED)
  include(GoogleTest)
endif()

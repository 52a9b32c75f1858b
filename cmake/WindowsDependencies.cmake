# Dependencies of the Windows build (cmake --preset windows). Debian packages none of them for
# mingw-w64, so:
# - header-only libraries (nlohmann-json, standalone Asio) come from Debian's own packages
#   through a folder of links in the build tree, so that /usr/include itself never joins the
#   cross compiler's include path;
# - GoogleTest is compiled from Debian's source package (/usr/src/googletest);
# - OpenSSL's libcrypto is compiled once per build tree from Debian's source package
#   (cmake/windows/build-openssl.sh);
# - HTTP goes through the system's WinHTTP (app/http/http_client_winhttp.cc), so no libcurl.
set(THREADS_PREFER_PTHREAD_FLAG ON)
find_package(Threads REQUIRED)

set(_headers "${CMAKE_BINARY_DIR}/third_party/include")
file(MAKE_DIRECTORY "${_headers}")
foreach(_entry nlohmann asio asio.hpp)
  if(NOT EXISTS "/usr/include/${_entry}")
    message(FATAL_ERROR "/usr/include/${_entry} is missing (scripts/install-deps.sh installs it)")
  endif()
  file(CREATE_LINK "/usr/include/${_entry}" "${_headers}/${_entry}" SYMBOLIC)
endforeach()

add_library(nlohmann_json INTERFACE)
add_library(nlohmann_json::nlohmann_json ALIAS nlohmann_json)
target_include_directories(nlohmann_json SYSTEM INTERFACE "${_headers}")

add_library(vantrelo_asio INTERFACE)
add_library(vantrelo::asio ALIAS vantrelo_asio)
target_include_directories(vantrelo_asio SYSTEM INTERFACE "${_headers}")
target_compile_definitions(vantrelo_asio INTERFACE ASIO_STANDALONE ASIO_NO_DEPRECATED)
target_link_libraries(vantrelo_asio INTERFACE Threads::Threads ws2_32 mswsock)

# OpenSSL, pinned to the version of Debian's source package that the first configure fetched.
set(_openssl "${CMAKE_BINARY_DIR}/third_party/openssl")
execute_process(
  COMMAND bash "${PROJECT_SOURCE_DIR}/cmake/windows/build-openssl.sh" "${_openssl}"
          "x86_64-w64-mingw32-"
  RESULT_VARIABLE _openssl_result)
if(NOT _openssl_result EQUAL 0)
  message(FATAL_ERROR "building OpenSSL for Windows failed (cmake/windows/build-openssl.sh)")
endif()
file(READ "${_openssl}/version" VANTRELO_OPENSSL_VERSION)
string(STRIP "${VANTRELO_OPENSSL_VERSION}" VANTRELO_OPENSSL_VERSION)
message(STATUS "OpenSSL for Windows: ${VANTRELO_OPENSSL_VERSION} (Debian source)")
add_library(OpenSSL::Crypto STATIC IMPORTED GLOBAL)
set_target_properties(OpenSSL::Crypto PROPERTIES
  IMPORTED_LOCATION "${_openssl}/install/lib/libcrypto.a"
  INTERFACE_INCLUDE_DIRECTORIES "${_openssl}/install/include"
  INTERFACE_LINK_LIBRARIES "ws2_32;crypt32;bcrypt;user32;advapi32")
add_library(OpenSSL::SSL STATIC IMPORTED GLOBAL)
set_target_properties(OpenSSL::SSL PROPERTIES
  IMPORTED_LOCATION "${_openssl}/install/lib/libssl.a"
  INTERFACE_LINK_LIBRARIES OpenSSL::Crypto)

if(VANTRELO_BUILD_TESTS)
  # GoogleTest from Debian's source, built with the cross compiler; not part of what ships.
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(gtest_force_shared_crt ON CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest "${CMAKE_BINARY_DIR}/third_party/googletest" EXCLUDE_FROM_ALL)
  foreach(_lib gtest gtest_main gmock gmock_main)
    if(NOT TARGET GTest::${_lib})
      add_library(GTest::${_lib} ALIAS ${_lib})
    endif()
  endforeach()
  include(GoogleTest)
  # Tests run under Wine (CMAKE_CROSSCOMPILING_EMULATOR, cmake/windows/wine-run.sh). Making its
  # prefix here keeps the slow first start out of the tests' time limits.
  if(CMAKE_CROSSCOMPILING_EMULATOR)
    execute_process(COMMAND ${CMAKE_CROSSCOMPILING_EMULATOR} cmd /c exit RESULT_VARIABLE _wine_result)
    if(NOT _wine_result EQUAL 0)
      message(WARNING "Wine did not start (${_wine_result}): the Windows tests will fail")
    endif()
  endif()
endif()

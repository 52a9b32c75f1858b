# The one place that decides which platform's files are built.
if(CMAKE_SYSTEM_NAME STREQUAL "Linux")
  set(VANTRELO_PLATFORM linux)
elseif(CMAKE_SYSTEM_NAME STREQUAL "Windows")
  set(VANTRELO_PLATFORM windows)
else()
  message(FATAL_ERROR "Unsupported platform: ${CMAKE_SYSTEM_NAME}")
endif()

if(VANTRELO_PLATFORM STREQUAL "windows")
  # Windows 10 and later API (IP Helper, WinHTTP); no winsock.h from windows.h, no min/max macros.
  add_compile_definitions(_WIN32_WINNT=0x0A00 WINVER=0x0A00 WIN32_LEAN_AND_MEAN NOMINMAX)
endif()

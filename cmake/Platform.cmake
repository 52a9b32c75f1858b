# The one place that decides which platform's files are built.
if(CMAKE_SYSTEM_NAME STREQUAL "Linux")
  set(VANTRELO_PLATFORM linux)
elseif(CMAKE_SYSTEM_NAME STREQUAL "Windows")
  set(VANTRELO_PLATFORM windows)
else()
  message(FATAL_ERROR "Unsupported platform: ${CMAKE_SYSTEM_NAME}")
endif()

# The Debian package, made by CPack from the installation (packaging/CMakeLists.txt and the two
# programs' install rules). Dependencies are computed by dpkg-shlibdeps from what the binaries
# link against; pkexec is added because the relaunch runs it.
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME vantrelo)
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_VENDOR "Vantrelo")
set(CPACK_PACKAGE_CONTACT "Vantrelo developers <support@vantrelo.example.com>")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "pkexec")
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "${VS_WEBSITE_URL}")
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)

set(_summary "game tunnel client for the FiveM platform")
# CPack indents the long description itself and turns an empty line into " .".
set(_details
    "Vantrelo opens one window that lists the operator's game servers and\n"
    "connects a tunnel that carries the game's traffic through the operator's\n"
    "proxy servers, while other traffic goes directly.")
get_filename_component(_settings_name "${VANTRELO_SETTINGS_FILE}" NAME)
if(_settings_name STREQUAL "dev.json")
  # A package of the development settings reaches only the sandbox's made-up hosts.
  string(APPEND _summary " (development build)")
  list(APPEND _details "\n\nThis package was built with the development settings: it talks to a\n"
       "local development service and made-up proxy hosts. Not for distribution.")
endif()
string(JOIN "" _details ${_details})
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "${_summary}\n${_details}")

# The removal script stops root's processes running the installed programs, by their path.
set(VANTRELO_PACKAGE_BINDIR "${CPACK_PACKAGING_INSTALL_PREFIX}/bin")
set(VANTRELO_PACKAGE_LIBEXECDIR "${CPACK_PACKAGING_INSTALL_PREFIX}/libexec")
configure_file("${PROJECT_SOURCE_DIR}/packaging/debian/prerm.in"
               "${CMAKE_BINARY_DIR}/packaging/debian/prerm" @ONLY
               FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                                WORLD_READ WORLD_EXECUTE)
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA "${CMAKE_BINARY_DIR}/packaging/debian/prerm")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

include(CPack)

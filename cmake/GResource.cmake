# vantrelo_gresource(<target> XML <file.gresource.xml> SOURCE_DIR <dir> [DEPENDS <files>...])
# Compiles the files an XML resource list names into a C source that registers them with GLib's
# resource system when the program starts, and links it into <target> as an object library (an
# executable must take the objects themselves: a static library could drop the registration).
find_program(GLIB_COMPILE_RESOURCES glib-compile-resources REQUIRED)

function(vantrelo_gresource target)
  cmake_parse_arguments(arg "" "XML;SOURCE_DIR;NAME" "DEPENDS" ${ARGN})
  get_filename_component(_name "${arg_XML}" NAME_WE)
  if(arg_NAME)
    set(_name "${arg_NAME}")
  endif()
  set(_out "${CMAKE_CURRENT_BINARY_DIR}/${target}_${_name}_resources.c")
  add_custom_command(
    OUTPUT "${_out}"
    COMMAND "${GLIB_COMPILE_RESOURCES}" --generate-source --sourcedir "${arg_SOURCE_DIR}"
            --c-name "vantrelo_${_name}" --target "${_out}" "${arg_XML}"
    DEPENDS "${arg_XML}" ${arg_DEPENDS}
    COMMENT "Compiling resources ${_name}"
    VERBATIM)
  vantrelo_resource_objects(${target} ${_name} "${_out}")
endfunction()

# Generated code gets an object library of its own, without our warning flags.
function(vantrelo_resource_objects target name source)
  add_library(${target}_${name}_resources OBJECT "${source}")
  target_link_libraries(${target}_${name}_resources PRIVATE PkgConfig::VANTRELO_GTK)
  target_link_libraries(${target} PRIVATE ${target}_${name}_resources)
endfunction()

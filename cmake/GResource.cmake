# vantrelo_gresource(<target> XML <file.gresource.xml> SOURCE_DIR <dir> [DEPENDS <files>...])
# Compiles the files an XML resource list names into a C source that registers them with GLib's
# resource system when the program starts, and adds that source to <target>. The source must be
# linked into an executable directly (a static library could drop its registration).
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
  # Generated code: our warning flags are not meant for it.
  set_source_files_properties("${_out}" PROPERTIES COMPILE_OPTIONS "-w")
  target_sources(${target} PRIVATE "${_out}")
endfunction()

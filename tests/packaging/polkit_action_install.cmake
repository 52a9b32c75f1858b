# Installs the build into a staging directory (DESTDIR) and checks the polkit action that pkexec
# needs: at the place polkit reads, naming the installed program, with allow_gui.
# -DBUILD_DIR=<build tree> -DSTAGE=<empty directory> -DPROGRAM=<installed program path>
#  -DACTIONS_DIR=<polkit actions directory>
file(REMOVE_RECURSE "${STAGE}")
set(ENV{DESTDIR} "${STAGE}")
execute_process(COMMAND "${CMAKE_COMMAND}" --install "${BUILD_DIR}" RESULT_VARIABLE status
                OUTPUT_QUIET)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "install failed: ${status}")
endif()
set(action "${STAGE}${ACTIONS_DIR}/org.vantrelo.run.policy")
if(NOT EXISTS "${action}")
  message(FATAL_ERROR "no polkit action at ${action}")
endif()
if(NOT EXISTS "${STAGE}${PROGRAM}")
  message(FATAL_ERROR "no program at ${STAGE}${PROGRAM}")
endif()
file(READ "${action}" text)
foreach(part
    "<action id=\"org.vantrelo.run\">"
    "<annotate key=\"org.freedesktop.policykit.exec.path\">${PROGRAM}</annotate>"
    "<annotate key=\"org.freedesktop.policykit.exec.allow_gui\">true</annotate>"
    "<allow_active>auth_admin</allow_active>")
  string(FIND "${text}" "${part}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "the action lacks: ${part}")
  endif()
endforeach()
file(REMOVE_RECURSE "${STAGE}")

# Installs the build into a staging directory (DESTDIR) and checks the polkit action that pkexec
# needs: at the place polkit reads, naming the installed tunnel helper alone, which is there.
# -DBUILD_DIR=<build tree> -DSTAGE=<empty directory> -DHELPER=<installed helper path>
#  -DACTIONS_DIR=<polkit actions directory>
file(REMOVE_RECURSE "${STAGE}")
set(ENV{DESTDIR} "${STAGE}")
execute_process(COMMAND "${CMAKE_COMMAND}" --install "${BUILD_DIR}" RESULT_VARIABLE status
                OUTPUT_QUIET)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "install failed: ${status}")
endif()
file(GLOB actions "${STAGE}${ACTIONS_DIR}/*.policy")
if(NOT actions STREQUAL "${STAGE}${ACTIONS_DIR}/org.vantrelo.tunnel-helper.policy")
  message(FATAL_ERROR "expected the helper's action alone, found: ${actions}")
endif()
if(NOT EXISTS "${STAGE}${HELPER}")
  message(FATAL_ERROR "no helper at ${STAGE}${HELPER}")
endif()
file(READ "${actions}" text)
foreach(part
    "<action id=\"org.vantrelo.tunnel-helper\">"
    "<annotate key=\"org.freedesktop.policykit.exec.path\">${HELPER}</annotate>"
    "<allow_active>auth_admin_keep</allow_active>")
  string(FIND "${text}" "${part}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "the action lacks: ${part}")
  endif()
endforeach()
# The window needs nothing of polkit's: no action may let pkexec hand it a display.
string(FIND "${text}" "allow_gui" at)
if(NOT at EQUAL -1)
  message(FATAL_ERROR "the action lets pkexec pass a display")
endif()
file(REMOVE_RECURSE "${STAGE}")

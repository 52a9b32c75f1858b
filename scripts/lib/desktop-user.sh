# The program as the desktop's user runs it: as user nobody, with a cookie of its own for the
# virtual display, and pkexec answered yes by a polkit of the caller's own
# (scripts/lib/as-desktop-user.sh). Sourced by the scripts that run the program; needs root and
# the sandbox (scripts/sandbox.sh) for sandbox_exec.
#
#   desktop_user_exec DIR COMMAND...   runs COMMAND so, in the sandbox's machine namespace; DIR is
#                                      a directory of the caller's that user nobody may enter

desktop_user_exec() {
  local dir=$1 lib
  shift
  lib=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
  chmod 755 "$dir"
  install -d -o nobody -m 0700 "$dir/user"
  [ -f "$dir/user/Xauthority" ] || install -o nobody -m 0600 "$XAUTHORITY" "$dir/user/Xauthority"
  XAUTHORITY=$dir/user/Xauthority sandbox_exec bash "$lib/as-desktop-user.sh" nobody \
    "$dir/user/home" -- "$@"
}

# A virtual display (Xvfb) that only holders of its cookie may use: a fresh MIT-MAGIC-COOKIE-1
# in a file only its owner reads, so no other local user connects to the display where a window
# running as root opens. Sourced by the scripts that run the program without a display.
#
#   source scripts/lib/virtual-display.sh
#   virtual_display_start DIR LOG   writes DIR/Xauthority (DIR: a private directory of the
#                                   caller's), starts Xvfb (its errors to LOG) and exports
#                                   DISPLAY and XAUTHORITY; VIRTUAL_DISPLAY_PID is the server
#
# The caller stops the server (kill "$VIRTUAL_DISPLAY_PID") and removes DIR when it is done; a
# server that did not start is stopped here.

virtual_display_start() {
  local dir=$1 log=${2:-/dev/null} auth number
  auth=$dir/Xauthority
  # One entry for any address and display number (family FamilyWild, 0xffff), the method's
  # name, then 16 random bytes; lengths are big-endian 16-bit numbers.
  (
    umask 077
    {
      printf '\377\377\000\000\000\000\000\022MIT-MAGIC-COOKIE-1\000\020'
      head -c 16 /dev/urandom
    } >"$auth"
  ) || return 1
  exec {VIRTUAL_DISPLAY_FD}< <(exec Xvfb -displayfd 1 -auth "$auth" -screen 0 1920x1080x24 \
    -nolisten tcp 2>"$log")
  VIRTUAL_DISPLAY_PID=$!
  if ! read -r -t 30 number <&"$VIRTUAL_DISPLAY_FD"; then
    kill "$VIRTUAL_DISPLAY_PID" 2>/dev/null
    return 1
  fi
  export DISPLAY=":$number" XAUTHORITY=$auth
}

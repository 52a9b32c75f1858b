#!/usr/bin/env bash
# installer_download_test.sh <emulator...> <installer_download_probe.exe>
# The runtime installer is downloaded through the system's proxy settings: a machine that
# reaches the internet only through a proxy gets it too. Here the proxy is a small one of the
# test's own on loopback, given to Wine the way Wine takes the system's proxy (http_proxy); the
# address's name never resolves (.invalid), so only a request through the proxy can succeed.
# Also: a body over the bound and an error answer are refused.
set -euo pipefail
args=("$@")
n=${#args[@]}
probe=${args[n - 1]}
emulator=("${args[@]:0:n-1}")
work=$(mktemp -d)
proxy_pid=
cleanup() {
  [ -n "$proxy_pid" ] && kill "$proxy_pid" 2>/dev/null
  rm -rf "$work" "${emulator[2]}/drive_c/download-$$.exe"
}
trap cleanup EXIT

cat >"$work/proxy.py" <<'PY'
import http.server, sys
# Answers only requests in a proxy's form (an absolute address); logs each.
class Proxy(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        with open(sys.argv[2], "a") as log:
            log.write(self.path + "\n")
        bodies = {"/setup.exe": b"MZ" + b"s" * 99998, "/big.exe": b"MZ" + b"b" * 199998}
        path = self.path.split("installer.vantrelo.invalid", 1)[-1].split(":80", 1)[-1]
        body = bodies.get(path) if self.path.startswith("http://") else None
        if body is None:
            self.send_response(404)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def log_message(self, *args):
        pass
server = http.server.HTTPServer(("127.0.0.1", 0), Proxy)
with open(sys.argv[1], "w") as out:
    out.write(str(server.server_port))
server.serve_forever()
PY
python3 "$work/proxy.py" "$work/port" "$work/requests" &
proxy_pid=$!
for _ in $(seq 50); do [ -s "$work/port" ] && break; sleep 0.1; done
port=$(cat "$work/port")
export http_proxy="http://127.0.0.1:$port"
failed=0
run() {  # <path> <max bytes> <expected output pattern>
  local output
  output=$("${emulator[@]}" "$probe" "http://installer.vantrelo.invalid$1" "C:\\download-$$.exe" "$2")
  if grep -qE "$3" <<<"$output"; then
    echo "ok: $1: $output"
  else
    echo "FAIL: $1: expected /$3/, got: $output"
    failed=1
  fi
}
run /setup.exe 150000 '^downloaded 100000$'
grep -q '^http://installer.vantrelo.invalid.*/setup.exe$' "$work/requests" ||
  { echo "FAIL: the download did not go through the proxy"; failed=1; }
run /big.exe 150000 'larger than 150000 bytes'
run /missing.exe 150000 'answered HTTP 404'
exit "$failed"

/*
 * Collects bytes until a VLESS request is complete, then hands the connection to an XUDP session.
 * It returns on a malformed request, another command, a closed stream or 5 s without data.
 */
#include "tests/proxy/xudp_server.h"

#include <poll.h>
#include <unistd.h>

#include "engine/proxy/vless_header.h"
#include "tools/xudp-server/xudp_session.h"

namespace vantun::proxy::testing {

void serveXudp(int fd) {
  Bytes in;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 5000) <= 0) return;
    uint8_t buffer[4096];
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n <= 0) return;
    in.insert(in.end(), buffer, buffer + n);
    auto request = readVlessRequest(in);
    if (!request || (*request && (*request)->command != VlessCommand::mux)) return;
    if (!*request) continue;
    xudpserver::XudpSessionOptions options;
    // Static, so calls share it and a later connection can find a socket kept by an earlier one.
    static xudpserver::KeptSockets kept({});
    options.idle = std::chrono::seconds(5);
    options.kept = &kept;
    // Bytes read past the header already belong to the session and go along with the socket.
    xudpserver::serveXudpSession(fd, ByteView(in).subspan((*request)->size), options);
    return;
  }
}

}  // namespace vantun::proxy::testing

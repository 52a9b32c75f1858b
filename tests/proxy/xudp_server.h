// The XUDP server of tools/xudp-server on one accepted loopback connection, for tests: any user
// id is taken, and the session ends once it has been silent for 5 s. Sessions that name a global
// id keep their sockets for a minute, in one place for the whole test program, as the program's
// do.
#pragma once

namespace vantun::proxy::testing {

void serveXudp(int fd);

}  // namespace vantun::proxy::testing

// The XUDP server of tools/xudp-server on one accepted loopback connection, for tests: any user
// id is taken, and the session ends once it has been silent for 5 s.
#pragma once

namespace vantun::proxy::testing {

void serveXudp(int fd);

}  // namespace vantun::proxy::testing

// A stream of Mux.Cool frames from an XUDP server: every frame is read and judged as the client
// would, until the stream ends, is refused or is incomplete.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "engine/proxy/mux_frame.h"

using namespace vantun::proxy;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ByteView rest(data, size);
  const Destination first = Destination::ipv4(0xcb007101, 30120);
  while (!rest.empty()) {
    auto frame = readMuxFrame(rest);
    if (!frame || !frame->has_value()) break;
    const MuxFrame& f = frame->value();
    if (f.size == 0 || f.size > rest.size()) std::abort();
    if (f.data.data() + f.data.size() > rest.data() + rest.size()) std::abort();
    XudpReply reply = interpretXudpReply(f, first);
    if (reply.kind == XudpReply::Kind::end) break;
    // A frame written back from what was read must read the same.
    Bytes again;
    writeMuxFrame(again, f.head, f.data);
    auto reread = readMuxFrame(again);
    if (!reread || !reread->has_value() || reread->value().head.address != f.head.address) {
      std::abort();
    }
    rest = rest.subspan(f.size);
  }
  return 0;
}

// What a VLESS server sends: the response header, then (UDP, command 2) length-prefixed
// datagrams. Also the request reader of the test servers. None may crash or read out of bounds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "engine/proxy/vless_header.h"

using namespace vantun::proxy;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ByteView input(data, size);
  auto header = readVlessResponse(input);
  if (header && header->has_value()) {
    if (**header > size) std::abort();
    ByteView rest = input.subspan(**header);
    while (auto datagram = readVlessDatagram(rest)) {
      if (datagram->size > rest.size() || datagram->size == 0) std::abort();
      rest = rest.subspan(datagram->size);
    }
  }
  auto request = readVlessRequest(input);
  if (request && request->has_value() && request->value().size > size) std::abort();
  return 0;
}

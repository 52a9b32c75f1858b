// The HTTP transport's response head: bounded, status 200 only, never reads past the input, and
// an accepted head ends with its blank line.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "engine/proxy/http_transport_head.h"

using namespace vantun::proxy;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto head = readHttpResponseHead(ByteView(data, size));
  if (head && head->has_value()) {
    size_t n = **head;
    if (n < 4 || n > size || n > kHttpMaxResponseHead) std::abort();
    if (std::memcmp(data + n - 4, "\r\n\r\n", 4) != 0) std::abort();
    if (std::memcmp(data, "HTTP/1.", 7) != 0 || std::memcmp(data + 9, "200", 3) != 0) std::abort();
  }
  if (!head && head.error().text.size() > 200) std::abort();
  return 0;
}

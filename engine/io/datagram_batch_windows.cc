// Windows has receive coalescing and send segmentation of its own (URO, USO) behind other
// options; not used yet: datagrams go one at a time there.
#include "engine/io/datagram_batch.h"

namespace vantun {

bool enableReceiveCoalescing(SocketHandle) { return false; }

ReceivedBatch receiveBatch(SocketHandle, std::span<uint8_t>, std::error_code& error) {
  error = std::make_error_code(std::errc::operation_not_supported);
  return {};
}

std::error_code sendSegmented(SocketHandle, const packet::Endpoint&, std::span<const uint8_t>,
                              size_t) {
  return std::make_error_code(std::errc::operation_not_supported);
}

}  // namespace vantun

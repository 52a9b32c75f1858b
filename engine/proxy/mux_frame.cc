/*
 * Writes and reads mux frames, and maps them to and from the datagrams of a single UDP session.
 * Outgoing datagrams go through writeXudpDatagram, which fills a head for writeMuxFrame. Incoming
 * bytes go through readMuxFrame, whose frame interpretXudpReply then judges. The reader keeps
 * nothing between calls, so the caller drops `size` bytes after each frame and calls again from
 * the same start when one is incomplete.
 */
#include "engine/proxy/mux_frame.h"

#include <algorithm>
#include <string>

namespace vantun::proxy {

void writeMuxFrame(Bytes& out, const MuxFrameHead& head, ByteView data) {
  // An offset, not a pointer, since `out` may already hold frames and may reallocate as it grows.
  size_t lengthAt = out.size();
  putU16(out, 0);  // filled in below
  putU16(out, head.sessionId);
  putU8(out, head.status);
  putU8(out, head.option);
  // Network and address go together; without both, the global id is left out too.
  if (head.network && head.address) {
    putU8(out, static_cast<uint8_t>(*head.network));
    writeDestination(out, *head.address);
    if (head.globalId) putBytes(out, *head.globalId);
  }
  // The length does not count its own two bytes. A frame to an IPv4 address has 4 + 1 + 7 = 12, or
  // 20 with a global id.
  size_t metadata = out.size() - lengthAt - 2;
  out[lengthAt] = static_cast<uint8_t>(metadata >> 8);
  out[lengthAt + 1] = static_cast<uint8_t>(metadata);
  if (head.option & kMuxOptionData) {
    // Data beyond 65535 bytes is dropped, not split, so that the length field and the data agree.
    data = data.first(std::min<size_t>(data.size(), 0xffff));
    putU16(out, static_cast<uint16_t>(data.size()));
    putBytes(out, data);
  }
}

vantrelo::Result<std::optional<MuxFrame>> readMuxFrame(ByteView bytes) {
  using Incomplete = std::optional<MuxFrame>;
  if (bytes.size() < 2) return Incomplete{};
  size_t metadataLength = loadU16(bytes.data());
  // Judged before waiting for the rest, so that an impossible length is refused at once instead of
  // being buffered for.
  if (metadataLength > kMuxMaxMetadata) {
    return vantrelo::Error{"mux: metadata of " + std::to_string(metadataLength) +
                           " bytes (at most 512)"};
  }
  if (metadataLength < 4) {
    return vantrelo::Error{"mux: metadata of " + std::to_string(metadataLength) +
                           " bytes (at least 4)"};
  }
  if (bytes.size() < 2 + metadataLength) return Incomplete{};

  MuxFrame frame;
  // Bounded to the metadata, so an address cannot run on into the data section.
  ByteReader meta(bytes.subspan(2, metadataLength));
  // These three results need no check: at least 4 bytes are known to be there.
  meta.u16(frame.head.sessionId);
  meta.u8(frame.head.status);
  meta.u8(frame.head.option);
  uint8_t network = 0;
  bool addressed = false;
  if (frame.head.status == static_cast<uint8_t>(MuxStatus::open)) {
    if (!meta.u8(network)) return vantrelo::Error{"mux: new session without a network"};
    addressed = true;
  } else if (frame.head.status == static_cast<uint8_t>(MuxStatus::keep) && meta.remaining() > 0) {
    // XUDP: a longer keep frame may name the datagram's peer; anything else is padding.
    meta.u8(network);
    // A `keep` frame with another network value counts as padded, so the unknown network error
    // below arises only for `open` frames.
    addressed = network == static_cast<uint8_t>(MuxNetwork::udp);
  }
  if (addressed) {
    if (network != static_cast<uint8_t>(MuxNetwork::tcp) &&
        network != static_cast<uint8_t>(MuxNetwork::udp)) {
      return vantrelo::Error{"mux: unknown network " + std::to_string(network)};
    }
    auto address = readDestination(meta);
    if (!address) return vantrelo::Error{"mux: " + address.error().text};
    frame.head.network = static_cast<MuxNetwork>(network);
    frame.head.address = std::move(address.value());
    ByteView globalId;
    // The read comes last in the condition, so it is tried only for a frame that may carry an id;
    // fewer than 8 bytes left means none.
    if (frame.head.status == static_cast<uint8_t>(MuxStatus::open) &&
        (frame.head.option & kMuxOptionData) && network == static_cast<uint8_t>(MuxNetwork::udp) &&
        meta.bytes(8, globalId)) {
      XudpGlobalId id{};
      std::copy(globalId.begin(), globalId.end(), id.begin());
      if (id != XudpGlobalId{}) frame.head.globalId = id;
    }
  }

  // Counted from the announced length, not the reader's position, so unread padding is skipped as
  // well.
  size_t size = 2 + metadataLength;
  if (frame.head.option & kMuxOptionData) {
    if (bytes.size() < size + 2) return Incomplete{};
    size_t dataLength = loadU16(bytes.data() + size);
    size += 2;
    if (bytes.size() < size + dataLength) return Incomplete{};
    // A view into the caller's buffer, to be used before that buffer changes.
    frame.data = bytes.subspan(size, dataLength);
    size += dataLength;
  }
  // An IPv4 `keep` frame with 100 bytes of data takes 2 + 12 + 2 + 100 = 116.
  frame.size = size;
  return std::optional<MuxFrame>{std::move(frame)};
}

void writeXudpDatagram(Bytes& out, bool first, const Destination& to, ByteView datagram,
                       const std::optional<XudpGlobalId>& globalId) {
  MuxFrameHead head;
  head.sessionId = 0;
  head.status = static_cast<uint8_t>(first ? MuxStatus::open : MuxStatus::keep);
  head.option = kMuxOptionData;
  head.network = MuxNetwork::udp;
  head.address = to;
  if (first) head.globalId = globalId;
  writeMuxFrame(out, head, datagram);
}

XudpReply interpretXudpReply(const MuxFrame& frame, const Destination& firstDestination) {
  XudpReply reply;
  // Checked before the status, so an `end` for another session does not end this one. The default
  // kind is skip.
  if (frame.head.sessionId != 0) return reply;
  auto status = static_cast<MuxStatus>(frame.head.status);
  if (status == MuxStatus::keepAlive) return reply;
  // Not only `end`: an `open` or an unknown status from the server ends the session too.
  if (status != MuxStatus::keep) {
    reply.kind = XudpReply::Kind::end;
    return reply;
  }
  if (!(frame.head.option & kMuxOptionData) || frame.data.empty()) return reply;
  reply.kind = XudpReply::Kind::datagram;
  // A reply that names no source is taken to come from the destination that opened the session.
  reply.source = frame.head.address ? *frame.head.address : firstDestination;
  reply.data = frame.data;
  return reply;
}

}  // namespace vantun::proxy

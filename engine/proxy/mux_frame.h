// Mux.Cool frames as XUDP uses them (VLESS command 3): one UDP session, id 0, in which every
// datagram names its destination and every reply may name its source.
//
//   metadata length (2) | session id (2) | status (1) | option (1) | [network (1) | address]
//   | [if option 0x01: data length (2) | data]
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "base/result.h"
#include "engine/proxy/bytes.h"
#include "engine/proxy/destination.h"

namespace vantun::proxy {

enum class MuxStatus : uint8_t { open = 1, keep = 2, end = 3, keepAlive = 4 };
enum class MuxNetwork : uint8_t { tcp = 1, udp = 2 };

inline constexpr uint8_t kMuxOptionData = 0x01;
inline constexpr uint8_t kMuxOptionError = 0x02;
inline constexpr size_t kMuxMaxMetadata = 512;
// Servers read at most this much data per frame; a longer frame ends the whole connection.
inline constexpr size_t kMuxMaxData = 8192;

// Names a UDP flow across connections: a server keeps the socket of a session whose `open` frame
// carried one, and hands it to the next session that names it. All-zero means none.
using XudpGlobalId = std::array<uint8_t, 8>;

struct MuxFrameHead {
  uint16_t sessionId = 0;
  uint8_t status = 0;  // a MuxStatus; kept raw because readers meet unknown ones
  uint8_t option = 0;
  std::optional<MuxNetwork> network;  // with `address`
  std::optional<Destination> address;
  // Only in an `open` frame of a UDP session with data; an all-zero one reads as none.
  std::optional<XudpGlobalId> globalId;
};

// Appends one frame; `data` is written when the head's option has 0x01 (at most 65535 bytes).
void writeMuxFrame(Bytes& out, const MuxFrameHead& head, ByteView data = {});

struct MuxFrame {
  MuxFrameHead head;
  ByteView data;  // inside the input; empty without option 0x01
  size_t size = 0;
};

// One frame from the start of `bytes`; nullopt while incomplete. Refused: metadata longer than
// 512 bytes or shorter than 4, an `open` frame without a valid network and address.
vantrelo::Result<std::optional<MuxFrame>> readMuxFrame(ByteView bytes);

// XUDP on the client side. The first datagram opens the session (with the flow's global id when
// it has one), every later one is a `keep` frame that names its own destination.
void writeXudpDatagram(Bytes& out, bool first, const Destination& to, ByteView datagram,
                       const std::optional<XudpGlobalId>& globalId = std::nullopt);

// What a frame from the server means to the client's session. A `keep` frame without data, or
// with empty data, carries nothing to deliver.
struct XudpReply {
  enum class Kind { datagram, skip, end } kind = Kind::skip;
  Destination source;  // for a datagram: the peer that sent it
  ByteView data;
};
XudpReply interpretXudpReply(const MuxFrame& frame, const Destination& firstDestination);

}  // namespace vantun::proxy

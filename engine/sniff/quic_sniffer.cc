#include "engine/sniff/quic_sniffer.h"

#include <algorithm>

#include "engine/sniff/client_hello.h"
#include "engine/sniff/host_name.h"
#include "engine/sniff/quic_initial.h"

namespace vantun::sniff {
namespace {

constexpr size_t kCryptoLimit = kMaxClientHelloSize + 4;  // with the handshake header
// Initials opened per datagram. A client coalesces one or two; each costs a key derivation and a
// decryption, so a datagram packed with hundreds would cost the loop dearly.
constexpr size_t kMaxCoalescedInitials = 4;

// Frame types an Initial may carry (RFC 9000 section 12.4).
constexpr uint64_t kFramePadding = 0x00;
constexpr uint64_t kFramePing = 0x01;
constexpr uint64_t kFrameAck = 0x02;
constexpr uint64_t kFrameAckEcn = 0x03;
constexpr uint64_t kFrameCrypto = 0x06;
constexpr uint64_t kFrameConnectionClose = 0x1c;

}  // namespace

void QuicSniffer::addCrypto(uint64_t offset, std::span<const uint8_t> data) {
  if (offset >= kCryptoLimit) return;
  const size_t start = static_cast<size_t>(offset);
  const size_t count = std::min(data.size(), kCryptoLimit - start);
  if (crypto_.size() < start + count) {
    crypto_.resize(start + count);
    have_.resize(start + count);
  }
  for (size_t i = 0; i < count; ++i) {
    if (have_[start + i]) continue;  // the first copy of a byte stays
    crypto_[start + i] = data[i];
    have_[start + i] = true;
  }
  while (contiguous_ < have_.size() && have_[contiguous_]) ++contiguous_;
}

// False for a frame an Initial may not carry or one that does not fit its packet.
bool QuicSniffer::addFrames(std::span<const uint8_t> frames) {
  size_t at = 0;
  while (at < frames.size()) {
    uint64_t type = 0;
    if (!quic::readVarint(frames, at, type)) return false;
    switch (type) {
      case kFramePadding:
      case kFramePing:
        break;
      case kFrameAck:
      case kFrameAckEcn: {
        uint64_t value = 0;
        uint64_t ranges = 0;
        if (!quic::readVarint(frames, at, value) || !quic::readVarint(frames, at, value) ||
            !quic::readVarint(frames, at, ranges) || !quic::readVarint(frames, at, value)) {
          return false;
        }
        if (ranges > frames.size()) return false;  // each range takes at least two bytes
        for (uint64_t i = 0; i < ranges * 2 + (type == kFrameAckEcn ? 3 : 0); ++i) {
          if (!quic::readVarint(frames, at, value)) return false;
        }
        break;
      }
      case kFrameCrypto: {
        uint64_t offset = 0;
        uint64_t length = 0;
        if (!quic::readVarint(frames, at, offset) || !quic::readVarint(frames, at, length) ||
            frames.size() - at < length) {
          return false;
        }
        addCrypto(offset, frames.subspan(at, static_cast<size_t>(length)));
        at += static_cast<size_t>(length);
        break;
      }
      case kFrameConnectionClose:
        return true;  // nothing after it matters
      default:
        return false;
    }
  }
  return true;
}

SniffOutcome QuicSniffer::feed(std::span<const uint8_t> datagram) {
  // A datagram may hold several packets one after another; Initials come first.
  bool opened = false;
  bool framesBad = false;
  size_t at = 0;
  for (size_t opens = 0; at < datagram.size(); ++opens) {
    if (opens == kMaxCoalescedInitials) {
      framesBad = true;  // no client packs more: read nothing further from this flow
      break;
    }
    auto packet = quic::openClientInitial(datagram.subspan(at));
    if (!packet) break;
    if (!seenInitial_) {
      seenInitial_ = true;
      version_ = packet->version;
      destinationId_ = packet->destinationId;
    } else if (packet->version != version_ || packet->destinationId != destinationId_) {
      break;  // another connection's packet: not ours to read
    }
    opened = true;
    if (!addFrames(packet->payload)) {
      framesBad = true;  // still QUIC (it opened), but nothing more is read from this flow
      break;
    }
    at += packet->size;
  }
  if (!seenInitial_) return SniffOutcome::notRecognised();
  if (!opened) return SniffOutcome::recognised("quic", {});  // QUIC, but its hello stops here

  const HelloOutcome hello = readClientHello(std::span<const uint8_t>(crypto_.data(), contiguous_));
  switch (hello.status) {
    case HelloOutcome::Status::complete:
      return SniffOutcome::recognised("quic", cleanHostName(hello.serverName));
    case HelloOutcome::Status::needMore:
      if (framesBad || contiguous_ >= kCryptoLimit) return SniffOutcome::recognised("quic", {});
      return SniffOutcome::needMore();
    case HelloOutcome::Status::tooLarge:
    case HelloOutcome::Status::invalid:
      break;
  }
  return SniffOutcome::recognised("quic", {});
}

}  // namespace vantun::sniff

/*
 * Parses a TLS ClientHello from the start of a handshake stream and keeps no state between calls,
 * so each call needs the message from its first byte. The 4-byte header decides first whether to
 * refuse, wait or go on. Once the announced length is present, the body is walked field by field
 * through a cursor that refuses reads past the end. A failure at any point of that walk makes the
 * whole message invalid.
 */
#include "engine/sniff/client_hello.h"

namespace vantun::sniff {
namespace {

constexpr uint8_t kHandshakeClientHello = 1;
constexpr uint16_t kExtensionServerName = 0;
constexpr uint8_t kNameTypeHostName = 0;

// A bounds-checked cursor over the message body.
class Cursor {
 public:
  explicit Cursor(std::span<const uint8_t> bytes) : bytes_(bytes) {}
  // Cannot wrap: each read checks this before it moves at_, so at_ stays within the size.
  size_t remaining() const { return bytes_.size() - at_; }
  bool u8(size_t& value) {
    if (remaining() < 1) return false;
    value = bytes_[at_++];
    return true;
  }
  bool u16(size_t& value) {
    if (remaining() < 2) return false;
    value = size_t{bytes_[at_]} << 8 | bytes_[at_ + 1];
    at_ += 2;
    return true;
  }
  // On failure neither the cursor nor out changes; on success out points into the input, not at a
  // copy.
  bool take(size_t count, std::span<const uint8_t>& out) {
    if (remaining() < count) return false;
    out = bytes_.subspan(at_, count);
    at_ += count;
    return true;
  }
  bool skip(size_t count) {
    std::span<const uint8_t> ignored;
    return take(count, ignored);
  }

 private:
  std::span<const uint8_t> bytes_;
  size_t at_ = 0;
};

// server_name extension data: a 2-byte list length, then entries of type, length, name.
bool readServerName(std::span<const uint8_t> data, std::string& name) {
  Cursor cursor(data);
  size_t listLength = 0;
  // The list must fill the extension exactly: 16 bytes of data need a list length of 14.
  if (!cursor.u16(listLength) || listLength != cursor.remaining() || listLength == 0) return false;
  while (cursor.remaining() > 0) {
    size_t type = 0;
    size_t length = 0;
    std::span<const uint8_t> value;
    if (!cursor.u8(type) || !cursor.u16(length) || !cursor.take(length, value)) return false;
    // Later entries and other types are still checked for length, but do not replace the first
    // host name.
    if (type == kNameTypeHostName && name.empty()) {
      if (length == 0) return false;
      name.assign(value.begin(), value.end());
    }
  }
  return true;
}

bool readBody(std::span<const uint8_t> body, std::string& serverName) {
  Cursor cursor(body);
  size_t version = 0;
  size_t length = 0;
  if (!cursor.u16(version) || (version >> 8) != 3) return false;
  if (!cursor.skip(32)) return false;                                           // random
  if (!cursor.u8(length) || length > 32 || !cursor.skip(length)) return false;  // session id
  if (!cursor.u16(length) || length < 2 || length % 2 != 0 || !cursor.skip(length)) {
    return false;  // cipher suites
  }
  if (!cursor.u8(length) || length < 1 || !cursor.skip(length)) return false;  // compression
  if (cursor.remaining() == 0) return true;  // no extensions at all
  if (!cursor.u16(length) || length != cursor.remaining()) return false;
  bool seenServerName = false;
  while (cursor.remaining() > 0) {
    size_t type = 0;
    std::span<const uint8_t> data;
    if (!cursor.u16(type) || !cursor.u16(length) || !cursor.take(length, data)) return false;
    // A flag of its own is needed, as the name stays empty when the list holds only other types.
    if (type == kExtensionServerName) {
      if (seenServerName) return false;  // an extension may appear once
      seenServerName = true;
      if (!readServerName(data, serverName)) return false;
    }
  }
  return true;
}

}  // namespace

HelloOutcome readClientHello(std::span<const uint8_t> handshake) {
  HelloOutcome outcome;
  if (handshake.empty()) {
    outcome.status = HelloOutcome::Status::needMore;
    return outcome;
  }
  if (handshake[0] != kHandshakeClientHello) return outcome;
  if (handshake.size() < 4) {
    outcome.status = HelloOutcome::Status::needMore;
    return outcome;
  }
  const size_t length =
      size_t{handshake[1]} << 16 | size_t{handshake[2]} << 8 | size_t{handshake[3]};
  // Tested before the wait below, so an oversized announcement is refused from its header alone.
  if (length > kMaxClientHelloSize) {
    outcome.status = HelloOutcome::Status::tooLarge;
    return outcome;
  }
  if (handshake.size() - 4 < length) {
    outcome.status = HelloOutcome::Status::needMore;
    return outcome;
  }
  if (readBody(handshake.subspan(4, length), outcome.serverName)) {
    outcome.status = HelloOutcome::Status::complete;
  } else {
    // The name may already be stored when a later extension turns out malformed.
    outcome.serverName.clear();
  }
  return outcome;
}

}  // namespace vantun::sniff

// DNS messages (RFC 1035) as values: reading and writing queries and replies, and the replies the
// engine makes itself. Pure code over bytes: no I/O. Every outside message is hostile: reading
// never goes past the buffer, counts are checked against the bytes that carry them, and a name
// may only point backwards, so reading always ends.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace vantun::dns {

inline constexpr size_t kHeaderSize = 12;
inline constexpr size_t kMaxMessageSize = 65535;  // what a TCP length prefix can carry
inline constexpr size_t kMaxNameWireLength = 255;
// Questions and records together that a message may hold, and the bytes its names (as text) and
// record data may take once read: a reply of thousands of tiny records, or of pointers to long
// names that expand fourfold as text, is refused before it costs the loop or the memory much.
inline constexpr size_t kMaxEntries = 512;
inline constexpr size_t kMaxExpandedSize = 256 * 1024;
inline constexpr size_t kClassicUdpSize = 512;    // a reply over UDP without EDNS
inline constexpr uint16_t kEngineUdpSize = 1232;  // what our own replies offer in their OPT

// Record types the engine looks at.
inline constexpr uint16_t kTypeA = 1;
inline constexpr uint16_t kTypeNs = 2;
inline constexpr uint16_t kTypeCname = 5;
inline constexpr uint16_t kTypeSoa = 6;
inline constexpr uint16_t kTypePtr = 12;
inline constexpr uint16_t kTypeMx = 15;
inline constexpr uint16_t kTypeAaaa = 28;
inline constexpr uint16_t kTypeSrv = 33;
inline constexpr uint16_t kTypeDname = 39;
inline constexpr uint16_t kTypeOpt = 41;
inline constexpr uint16_t kClassIn = 1;

inline constexpr uint8_t kRcodeNoError = 0;
inline constexpr uint8_t kRcodeFormErr = 1;
inline constexpr uint8_t kRcodeServFail = 2;
inline constexpr uint8_t kRcodeNxDomain = 3;

// Header flag bits of the 16-bit flags word.
inline constexpr uint16_t kFlagQr = 0x8000;
inline constexpr uint16_t kFlagAa = 0x0400;
inline constexpr uint16_t kFlagTc = 0x0200;
inline constexpr uint16_t kFlagRd = 0x0100;
inline constexpr uint16_t kFlagRa = 0x0080;

// A name is kept as text: labels joined by '.', no trailing dot, the root as "". A '.' or '\'
// inside a label is written "\." / "\\", and a byte outside '!'..'~' as "\DDD" (decimal), as in
// zone files, so that every name read can be written back byte for byte. Letter case is kept:
// a reply must echo the question as asked.
struct Question {
  std::string name;
  uint16_t type = 0;
  uint16_t klass = kClassIn;

  bool operator==(const Question&) const = default;
};

// One resource record. `data` is the record's data with any names in it spelled out in full
// (pointers resolved) for the types whose data holds names (NS, CNAME, PTR, DNAME, MX, SOA, SRV),
// so that it stays valid wherever the record is written again. The OPT record (RFC 6891) is kept
// as it came: `klass` is its UDP size, `ttl` holds the extended code, version and flags.
struct Record {
  std::string name;
  uint16_t type = 0;
  uint16_t klass = kClassIn;
  uint32_t ttl = 0;
  std::vector<uint8_t> data;

  bool operator==(const Record&) const = default;
};

struct Message {
  uint16_t id = 0;
  uint16_t flags = 0;  // QR, opcode, AA, TC, RD, RA, Z, AD, CD, RCODE
  std::vector<Question> questions;
  std::vector<Record> answers;
  std::vector<Record> authorities;
  std::vector<Record> additionals;  // the OPT record, when there is one, is here

  bool isReply() const { return (flags & kFlagQr) != 0; }
  uint8_t opcode() const { return static_cast<uint8_t>((flags >> 11) & 0x0f); }
  uint8_t rcode() const { return static_cast<uint8_t>(flags & 0x0f); }
  bool truncated() const { return (flags & kFlagTc) != 0; }

  bool operator==(const Message&) const = default;
};

// Reads one whole message; anything malformed (short, counts beyond the bytes, a name pointer
// that does not point backwards, a label or name too long, record data that does not fit its
// type, two OPT records, bytes after the last record, more than kMaxEntries questions and records
// or kMaxExpandedSize bytes of names and data) is refused with a reason.
vantrelo::Result<Message> parseMessage(std::span<const uint8_t> bytes);

// Writes a message, compressing owner and question names against earlier ones. Refuses names
// that cannot be written and messages over 65535 bytes.
vantrelo::Result<std::vector<uint8_t>> writeMessage(const Message& message);

// The wire form of a name in the text form above, uncompressed; refuses empty or over-long
// labels and names over 255 bytes.
vantrelo::Result<std::vector<uint8_t>> encodeName(std::string_view name);

// A query: one question, recursion desired.
Message makeQuery(uint16_t id, std::string name, uint16_t type);

// A query as the engine answers it: QR clear, at least one question, no answer or authority
// records.
bool isQuery(const Message& message);

// The reply made from a query without asking anyone: QR and RA set, opcode and RD kept, the given
// result code, the questions echoed, no records. When the query carried an OPT record the reply
// carries a fresh one (our UDP size, version 0, the DO bit echoed, no options).
Message replyTo(const Message& query, uint8_t rcode);
inline Message successReply(const Message& query) { return replyTo(query, kRcodeNoError); }
inline Message servfailReply(const Message& query) { return replyTo(query, kRcodeServFail); }

// EDNS facts of a message, from its OPT record.
struct Edns {
  uint16_t udpSize = 0;  // as written; values below 512 mean 512
  uint8_t version = 0;
  bool dnssecOk = false;
};
std::optional<Edns> ednsOf(const Message& message);

// Gives `reply` the OPT record a reply to `query` should have (see replyTo); removes any other.
void setEdnsFor(Message& reply, const Message& query);

// The most bytes a UDP reply to `query` may have: 512, or the query's EDNS size, never more than
// `ceiling`.
size_t udpReplyLimit(const Message& query, size_t ceiling = 4096);

// A reply cut to fit `limit` bytes (at least 23) for UDP: unchanged when it fits; otherwise the
// header with TC set, the questions, as many whole records as fit in section order, and the OPT
// record without its options. Refuses a reply that does not parse.
vantrelo::Result<std::vector<uint8_t>> truncateForUdp(std::span<const uint8_t> reply, size_t limit);

// The A and AAAA records of the answer section (class IN, data of the right size).
struct AddressAnswer {
  std::string name;
  bool ipv6 = false;
  std::array<uint8_t, 16> address{};  // the first 4 bytes for IPv4
  uint32_t ttl = 0;

  bool operator==(const AddressAnswer&) const = default;
};
std::vector<AddressAnswer> addressAnswers(const Message& reply);

// The name lower-cased (ASCII letters only), for matching.
std::string lowerName(std::string_view name);

// RFC 7766 framing over TCP: each message behind a 2-byte big-endian length. Empty for a
// message over 65535 bytes, which cannot be framed.
std::vector<uint8_t> frameForTcp(std::span<const uint8_t> message);

struct TcpFrame {
  enum class Status { needMore, complete, invalid };
  Status status = Status::needMore;
  std::span<const uint8_t> message;  // complete: the message without its length
  size_t consumed = 0;               // complete: length prefix and message
};
// Looks at the start of a TCP byte stream for one framed message. A length below 12 (no room for
// a header) is invalid.
TcpFrame readTcpFrame(std::span<const uint8_t> stream);

}  // namespace vantun::dns

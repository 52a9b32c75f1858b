/*
 * Converts DNS messages between wire bytes and Message, and derives queries, replies, shortened
 * UDP replies and TCP frames from them. Parsing goes through Reader, which checks bounds and
 * follows name pointers, so a parsed Message holds names as escaped text and the known
 * name-bearing record data without pointers. Writing goes through Writer, which compresses
 * question and record names afresh; the header is written first with zero counts, and setCounts
 * fills them in last. In the helpers below a Status holds a value only on failure, so `if (auto
 * error = ...)` is the failing path.
 */
#include "engine/dns/dns_message.h"

#include <algorithm>
#include <map>

namespace vantun::dns {
namespace {

using vantrelo::Error;
using vantrelo::Result;
using vantrelo::Status;

constexpr uint16_t kFlagCd = 0x0010;
constexpr uint16_t kOpcodeMask = 0x7800;
// The least bytes a question (root name, type, class) and a record (root name, type, class, TTL,
// data length) can take: a count promising more than the bytes can hold is refused at once.
constexpr size_t kMinQuestionSize = 5;
// 1 + 2 + 2 + 4 + 2 bytes. This is also the exact size of an OPT record without options, which
// truncateForUdp relies on.
constexpr size_t kMinRecordSize = 11;
constexpr size_t kMaxLabelLength = 63;

// --- Reading -------------------------------------------------------------------------------------

class Reader {
 public:
  explicit Reader(std::span<const uint8_t> bytes) : bytes_(bytes) {}

  size_t position() const { return position_; }
  // Cannot wrap: every move of position_ is checked against the size first, so it never passes the
  // end.
  size_t remaining() const { return bytes_.size() - position_; }
  std::span<const uint8_t> bytes() const { return bytes_; }

  bool u16(uint16_t& value) {
    if (remaining() < 2) return false;
    value = static_cast<uint16_t>(bytes_[position_] << 8 | bytes_[position_ + 1]);
    position_ += 2;
    return true;
  }
  bool u32(uint32_t& value) {
    uint16_t high = 0;
    uint16_t low = 0;
    // Checked for all four bytes up front, so a failed read leaves the position where it was and
    // the two u16 calls cannot fail.
    if (remaining() < 4) return false;
    u16(high);
    u16(low);
    value = uint32_t{high} << 16 | low;
    return true;
  }
  // Counts bytes of names and data read against kMaxExpandedSize; false once over it.
  bool spend(size_t count) {
    // A two-byte pointer can stand for a name of up to 255 bytes, so a small message could
    // otherwise grow many times over in memory. The total runs over the whole message, not per
    // record.
    expanded_ += count;
    return expanded_ <= kMaxExpandedSize;
  }
  bool skip(size_t count) {
    if (remaining() < count) return false;
    position_ += count;
    return true;
  }

  // A name in wire form with every pointer followed: labels and the closing zero byte. A pointer
  // must point before the start of the labels that led to it, so each jump goes strictly
  // backwards and the walk ends.
  Status nameWire(std::vector<uint8_t>& wire) {
    wire.clear();
    size_t at = position_;
    size_t chunkStart = position_;
    bool jumped = false;
    for (;;) {
      if (at >= bytes_.size()) return vantrelo::fail("name runs past the end of the message");
      const uint8_t length = bytes_[at];
      // Two set top bits mark a pointer; the other 14 bits are an offset from the start of the
      // message. The bytes c0 0c give 12, the first byte after the header, where the first
      // question's name usually stands.
      if ((length & 0xc0) == 0xc0) {
        if (at + 1 >= bytes_.size()) return vantrelo::fail("name pointer cut off");
        const size_t target = size_t{length & 0x3fu} << 8 | bytes_[at + 1];
        if (target >= chunkStart) return vantrelo::fail("name pointer does not point backwards");
        if (target < kHeaderSize) return vantrelo::fail("name pointer into the header");
        // Only the first jump sets where reading goes on: right after that pointer. The labels it
        // leads to lie in bytes already passed.
        if (!jumped) position_ = at + 2;
        jumped = true;
        at = target;
        chunkStart = target;
        continue;
      }
      if ((length & 0xc0) != 0) return vantrelo::fail("unknown label type");
      // Checked before the label is copied, and the closing zero counts as well: 254 bytes of
      // labels plus the zero make 255 and pass, one more is refused.
      if (wire.size() + 1 + length > kMaxNameWireLength) {
        return vantrelo::fail("name longer than 255 bytes");
      }
      if (length == 0) {
        wire.push_back(0);
        if (!jumped) position_ = at + 1;
        return vantrelo::ok();
      }
      if (at + 1 + length > bytes_.size()) return vantrelo::fail("label runs past the end");
      wire.insert(wire.end(), bytes_.begin() + static_cast<ptrdiff_t>(at),
                  bytes_.begin() + static_cast<ptrdiff_t>(at + 1 + length));
      at += 1 + length;
    }
  }

 private:
  std::span<const uint8_t> bytes_;
  size_t position_ = 0;
  size_t expanded_ = 0;
};

// Labels joined by dots, with no dot at the end; the root name gives an empty string. Dots and
// backslashes inside a label are escaped, so encodeName can turn the text back into the same
// labels.
std::string wireToText(std::span<const uint8_t> wire) {
  std::string text;
  size_t at = 0;
  while (at < wire.size() && wire[at] != 0) {
    const size_t length = wire[at];
    if (!text.empty()) text += '.';
    for (size_t i = at + 1; i <= at + length && i < wire.size(); ++i) {
      const uint8_t c = wire[i];
      if (c == '.' || c == '\\') {
        text += '\\';
        text += static_cast<char>(c);
      } else if (c < 0x21 || c > 0x7e) {
        text += '\\';
        // Three decimal digits, padded with zeros: a space (32) becomes \032 and byte 7 becomes
        // \007.
        text += static_cast<char>('0' + c / 100);
        text += static_cast<char>('0' + c / 10 % 10);
        text += static_cast<char>('0' + c % 10);
      } else {
        text += static_cast<char>(c);
      }
    }
    at += 1 + length;
  }
  return text;
}

Status readName(Reader& reader, std::string& name) {
  std::vector<uint8_t> wire;
  if (auto error = reader.nameWire(wire)) return error;
  name = wireToText(wire);
  if (!reader.spend(name.size())) return vantrelo::fail("names and data too large once read");
  return vantrelo::ok();
}

// The record data of the types that hold names, names spelled out; other types as they are.
Status readRecordData(Reader& reader, const Record& record, size_t length,
                      std::vector<uint8_t>& data) {
  // The caller has checked that `length` bytes remain, so `end` lies within the message. Names are
  // spelled out because a pointer is an offset into this one message and would mean something else
  // once the record is written elsewhere.
  const size_t end = reader.position() + length;
  auto readFixed = [&](size_t count) {
    const size_t at = reader.position();
    if (!reader.skip(count) || reader.position() > end) return false;
    data.insert(data.end(), reader.bytes().begin() + static_cast<ptrdiff_t>(at),
                reader.bytes().begin() + static_cast<ptrdiff_t>(at + count));
    return true;
  };
  auto readEmbeddedName = [&]() -> Status {
    std::vector<uint8_t> wire;
    if (auto error = reader.nameWire(wire)) return error;
    // The labels a pointer leads to may lie outside the record, but the bytes standing in the
    // record itself must end within it.
    if (reader.position() > end) return vantrelo::fail("name runs past its record");
    data.insert(data.end(), wire.begin(), wire.end());
    return vantrelo::ok();
  };
  Status status;
  switch (record.type) {
    case kTypeNs:
    case kTypeCname:
    case kTypePtr:
    case kTypeDname:
      status = readEmbeddedName();
      break;
    case kTypeMx:
      status = readFixed(2) ? readEmbeddedName() : vantrelo::fail("record data cut off");
      break;
    // An SRV name follows three 16-bit fields (priority, weight, port), an MX name one. An SOA has
    // two names and then five 32-bit numbers, 20 bytes.
    case kTypeSrv:
      status = readFixed(6) ? readEmbeddedName() : vantrelo::fail("record data cut off");
      break;
    case kTypeSoa:
      status = readEmbeddedName();
      if (!status) status = readEmbeddedName();
      if (!status && !readFixed(20)) status = vantrelo::fail("record data cut off");
      break;
    default:
      if (record.klass == kClassIn && record.type == kTypeA && length != 4) {
        return vantrelo::fail("A record data is not 4 bytes");
      }
      if (record.klass == kClassIn && record.type == kTypeAaaa && length != 16) {
        return vantrelo::fail("AAAA record data is not 16 bytes");
      }
      if (!readFixed(length)) return vantrelo::fail("record data cut off");
      break;
  }
  if (status) return status;
  // Catches a record whose stated length exceeds what its fields took: a CNAME of length 10 whose
  // name ends after 8 bytes is refused, since the next record would otherwise be read from the
  // wrong place.
  if (reader.position() != end) return vantrelo::fail("record data longer than its contents");
  return vantrelo::ok();
}

// OPT data is a list of options, each a code, a length and that many bytes.
Status checkOptions(std::span<const uint8_t> data) {
  size_t at = 0;
  while (at < data.size()) {
    // Subtracting from the size, rather than adding to `at`, keeps the checks simple: with 10
    // bytes of data, an option of length 6 at 0 fits exactly and one of length 7 is cut off.
    if (data.size() - at < 4) return vantrelo::fail("EDNS option cut off");
    const size_t length = size_t{data[at + 2]} << 8 | data[at + 3];
    if (data.size() - at - 4 < length) return vantrelo::fail("EDNS option cut off");
    at += 4 + length;
  }
  return vantrelo::ok();
}

Status readRecords(Reader& reader, uint16_t count, bool additional, bool& sawOpt,
                   std::vector<Record>& records) {
  // parseMessage has already held the counts against the bytes present and kMaxEntries, so the
  // sender cannot force a large allocation here.
  records.reserve(count);
  for (uint16_t i = 0; i < count; ++i) {
    Record record;
    if (auto error = readName(reader, record.name)) return error;
    uint16_t length = 0;
    if (!reader.u16(record.type) || !reader.u16(record.klass) || !reader.u32(record.ttl) ||
        !reader.u16(length)) {
      return vantrelo::fail("record cut off");
    }
    if (reader.remaining() < length) return vantrelo::fail("record data runs past the end");
    // `sawOpt` is shared by the calls for all three sections, which makes the limit of one OPT
    // record hold for the whole message.
    if (record.type == kTypeOpt) {
      if (!additional) return vantrelo::fail("OPT record outside the additional section");
      if (sawOpt) return vantrelo::fail("more than one OPT record");
      if (!record.name.empty()) return vantrelo::fail("OPT record with a name");
      sawOpt = true;
    }
    if (auto error = readRecordData(reader, record, length, record.data)) return error;
    if (!reader.spend(record.data.size()))
      return vantrelo::fail("names and data too large once read");
    if (record.type == kTypeOpt) {
      if (auto error = checkOptions(record.data)) return error;
    }
    records.push_back(std::move(record));
  }
  return vantrelo::ok();
}

// --- Writing -------------------------------------------------------------------------------------

class Writer {
 public:
  std::vector<uint8_t>& bytes() { return out_; }
  size_t size() const { return out_.size(); }

  void u8(uint8_t value) { out_.push_back(value); }
  void u16(uint16_t value) {
    out_.push_back(static_cast<uint8_t>(value >> 8));
    out_.push_back(static_cast<uint8_t>(value));
  }
  void u32(uint32_t value) {
    u16(static_cast<uint16_t>(value >> 16));
    u16(static_cast<uint16_t>(value));
  }
  // Overwrites bytes already written; `at + 1` must lie within the buffer. Used for header fields,
  // so writeHeader has to run first.
  void put16(size_t at, uint16_t value) {
    out_[at] = static_cast<uint8_t>(value >> 8);
    out_[at + 1] = static_cast<uint8_t>(value);
  }

  // Writes a name, pointing at an earlier copy of its longest known ending. Endings are compared
  // byte for byte so that letter case is echoed as it came.
  Status name(std::string_view text) {
    auto wire = encodeName(text);
    if (!wire) return wire.error();
    const std::vector<uint8_t>& labels = wire.value();
    size_t at = 0;
    while (labels[at] != 0) {
      std::vector<uint8_t> ending(labels.begin() + static_cast<ptrdiff_t>(at), labels.end());
      auto known = endings_.find(ending);
      if (known != endings_.end()) {
        u16(static_cast<uint16_t>(0xc000 | known->second));
        return vantrelo::ok();
      }
      // A pointer has 14 bits for its offset, so endings at 0x4000 and beyond are not recorded.
      // That also keeps the OR above from touching the two marker bits. It must come before the
      // label is appended, while the size is still the label's own offset.
      if (out_.size() < 0x4000) endings_.emplace(std::move(ending), out_.size());
      const size_t length = labels[at];
      out_.insert(out_.end(), labels.begin() + static_cast<ptrdiff_t>(at),
                  labels.begin() + static_cast<ptrdiff_t>(at + 1 + length));
      at += 1 + length;
    }
    u8(0);
    return vantrelo::ok();
  }

  // Takes back everything written from `size` on, with the endings it recorded.
  void truncate(size_t size) {
    out_.resize(size);
    // A later name would otherwise point at bytes that are gone or have been overwritten.
    std::erase_if(endings_, [size](const auto& entry) { return entry.second >= size; });
  }

 private:
  std::vector<uint8_t> out_;
  std::map<std::vector<uint8_t>, size_t> endings_;
};

// Only the record's own name is compressed. Its data goes out byte for byte, which works because
// readRecordData left no pointers in the types it spells out.
Status writeRecord(Writer& writer, const Record& record) {
  if (record.data.size() > 0xffff) return vantrelo::fail("record data over 65535 bytes");
  if (auto error = writer.name(record.name)) return error;
  writer.u16(record.type);
  writer.u16(record.klass);
  writer.u32(record.ttl);
  writer.u16(static_cast<uint16_t>(record.data.size()));
  auto& out = writer.bytes();
  out.insert(out.end(), record.data.begin(), record.data.end());
  return vantrelo::ok();
}

void writeHeader(Writer& writer, const Message& message) {
  writer.u16(message.id);
  writer.u16(message.flags);
  for (int i = 0; i < 4; ++i) writer.u16(0);  // counts, filled in at the end
}

void setCounts(Writer& writer, size_t questions, size_t answers, size_t authorities,
               size_t additionals) {
  // The counts follow the two-byte id and the two-byte flags, hence offsets 4 to 10.
  writer.put16(4, static_cast<uint16_t>(questions));
  writer.put16(6, static_cast<uint16_t>(answers));
  writer.put16(8, static_cast<uint16_t>(authorities));
  writer.put16(10, static_cast<uint16_t>(additionals));
}

Status writeQuestions(Writer& writer, const Message& message) {
  for (const auto& question : message.questions) {
    if (auto error = writer.name(question.name)) return error;
    writer.u16(question.type);
    writer.u16(question.klass);
  }
  return vantrelo::ok();
}

bool isOpt(const Record& record) { return record.type == kTypeOpt; }

}  // namespace

Result<Message> parseMessage(std::span<const uint8_t> bytes) {
  if (bytes.size() < kHeaderSize) return Error{"message shorter than its header"};
  if (bytes.size() > kMaxMessageSize) return Error{"message over 65535 bytes"};
  Reader reader(bytes);
  Message message;
  uint16_t counts[4] = {};
  // These reads need no check, as the header's length was tested above.
  reader.u16(message.id);
  reader.u16(message.flags);
  for (auto& count : counts) reader.u16(count);
  // One question and one answer need at least 5 + 11 = 16 bytes after the header. Refusing here
  // comes before anything is reserved for the counts.
  const size_t least =
      counts[0] * kMinQuestionSize + (size_t{counts[1]} + counts[2] + counts[3]) * kMinRecordSize;
  if (least > reader.remaining()) return Error{"record counts beyond the message"};
  if (size_t{counts[0]} + counts[1] + counts[2] + counts[3] > kMaxEntries) {
    return Error{"more than " + std::to_string(kMaxEntries) + " questions and records"};
  }

  message.questions.reserve(counts[0]);
  for (uint16_t i = 0; i < counts[0]; ++i) {
    Question question;
    if (auto error = readName(reader, question.name)) return *error;
    if (!reader.u16(question.type) || !reader.u16(question.klass)) {
      return Error{"question cut off"};
    }
    message.questions.push_back(std::move(question));
  }
  bool sawOpt = false;
  if (auto error = readRecords(reader, counts[1], false, sawOpt, message.answers)) return *error;
  if (auto error = readRecords(reader, counts[2], false, sawOpt, message.authorities)) {
    return *error;
  }
  if (auto error = readRecords(reader, counts[3], true, sawOpt, message.additionals)) {
    return *error;
  }
  if (reader.remaining() != 0) return Error{"bytes after the last record"};
  return message;
}

Result<std::vector<uint8_t>> encodeName(std::string_view name) {
  std::vector<uint8_t> wire;
  // The root name is the closing zero byte alone; both "." and the empty text that wireToText
  // gives for it are accepted.
  if (name == "." || name.empty()) return std::vector<uint8_t>{0};
  if (name.size() >= 2 && name.back() == '.' && name[name.size() - 2] != '\\') {
    name.remove_suffix(1);
  }
  std::vector<uint8_t> label;
  auto closeLabel = [&]() -> Status {
    // Refuses "a..b" and a leading dot. An empty label would be written as a zero byte, which ends
    // a name early.
    if (label.empty()) return vantrelo::fail("empty label in name");
    if (label.size() > kMaxLabelLength) return vantrelo::fail("label longer than 63 bytes");
    wire.push_back(static_cast<uint8_t>(label.size()));
    wire.insert(wire.end(), label.begin(), label.end());
    label.clear();
    return vantrelo::ok();
  };
  for (size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    if (c == '.') {
      if (auto error = closeLabel()) return *error;
    } else if (c == '\\') {
      if (i + 1 >= name.size()) return Error{"name ends in an escape"};
      const char next = name[i + 1];
      // A digit after the backslash starts a three-digit decimal byte: \046 puts a dot inside the
      // label instead of ending it. Any other character after a backslash is taken literally.
      if (next >= '0' && next <= '9') {
        if (i + 3 >= name.size()) return Error{"name has a short \\DDD escape"};
        int value = 0;
        for (size_t k = i + 1; k <= i + 3; ++k) {
          if (name[k] < '0' || name[k] > '9') return Error{"name has a short \\DDD escape"};
          value = value * 10 + (name[k] - '0');
        }
        if (value > 255) return Error{"name has an escape over 255"};
        label.push_back(static_cast<uint8_t>(value));
        // Passes the three digits; the loop's own step passes one more character, so counting the
        // backslash all four are consumed.
        i += 3;
      } else {
        label.push_back(static_cast<uint8_t>(next));
        i += 1;
      }
    } else {
      label.push_back(static_cast<uint8_t>(c));
    }
    if (label.size() > kMaxLabelLength) return Error{"label longer than 63 bytes"};
  }
  // The last label has no dot after it and is closed here.
  if (auto error = closeLabel()) return *error;
  wire.push_back(0);
  if (wire.size() > kMaxNameWireLength) return Error{"name longer than 255 bytes"};
  return wire;
}

Result<std::vector<uint8_t>> writeMessage(const Message& message) {
  if (message.questions.size() > 0xffff || message.answers.size() > 0xffff ||
      message.authorities.size() > 0xffff || message.additionals.size() > 0xffff) {
    return Error{"too many records for one message"};
  }
  Writer writer;
  writeHeader(writer, message);
  if (auto error = writeQuestions(writer, message)) return *error;
  for (const auto* section : {&message.answers, &message.authorities, &message.additionals}) {
    for (const auto& record : *section) {
      if (auto error = writeRecord(writer, record)) return *error;
      // Checked after each record, so an oversized message is given up at most one record past the
      // limit.
      if (writer.size() > kMaxMessageSize) return Error{"message over 65535 bytes"};
    }
  }
  setCounts(writer, message.questions.size(), message.answers.size(), message.authorities.size(),
            message.additionals.size());
  return std::move(writer.bytes());
}

Message makeQuery(uint16_t id, std::string name, uint16_t type) {
  Message query;
  query.id = id;
  // Asks for recursion and carries no OPT record, so setEdnsFor will also strip one from the reply
  // to this query.
  query.flags = kFlagRd;
  query.questions.push_back({std::move(name), type, kClassIn});
  return query;
}

bool isQuery(const Message& message) {
  // Additional records are allowed, since that is where a query's OPT record goes.
  return !message.isReply() && !message.questions.empty() && message.answers.empty() &&
         message.authorities.empty();
}

std::optional<Edns> ednsOf(const Message& message) {
  for (const auto& record : message.additionals) {
    if (!isOpt(record)) continue;
    Edns edns;
    // An OPT record reuses the usual fields: the class is the sender's UDP size, and the TTL
    // holds, from the top, 8 bits of extended result code, 8 of version and 16 of flags. A TTL of
    // 0x00008000 is version 0 with DNSSEC OK set; the cast drops the result code bits.
    edns.udpSize = record.klass;
    edns.version = static_cast<uint8_t>(record.ttl >> 16);
    edns.dnssecOk = (record.ttl & 0x8000) != 0;
    return edns;
  }
  return std::nullopt;
}

void setEdnsFor(Message& reply, const Message& query) {
  // EDNS is agreed hop by hop, so the other side's OPT record is removed in every case. A new one
  // with the engine's own UDP size is added only if the asker sent one.
  std::erase_if(reply.additionals, isOpt);
  if (auto edns = ednsOf(query)) {
    Record opt;
    opt.type = kTypeOpt;
    opt.klass = kEngineUdpSize;
    opt.ttl = edns->dnssecOk ? 0x8000 : 0;
    reply.additionals.push_back(std::move(opt));
  }
}

Message replyTo(const Message& query, uint8_t rcode) {
  Message reply;
  reply.id = query.id;
  // Only the opcode, RD and CD are taken from the query. A plain query with flags 0x0100 and
  // result code 2 gives 0x8182: QR, RD, RA and the code in the low four bits.
  reply.flags = static_cast<uint16_t>(kFlagQr | (query.flags & (kOpcodeMask | kFlagRd | kFlagCd)) |
                                      kFlagRa | (rcode & 0x0f));
  reply.questions = query.questions;
  setEdnsFor(reply, query);
  return reply;
}

size_t udpReplyLimit(const Message& query, size_t ceiling) {
  size_t limit = kClassicUdpSize;
  if (auto edns = ednsOf(query)) limit = std::max<size_t>(limit, edns->udpSize);
  // The outer max keeps the classic 512 bytes as a floor even under a lower ceiling. With a
  // ceiling of 1232, an advertised 4096 gives 1232, and an advertised 100 gives 512.
  return std::max(kClassicUdpSize, std::min(limit, ceiling));
}

Result<std::vector<uint8_t>> truncateForUdp(std::span<const uint8_t> reply, size_t limit) {
  // Parsed even when it fits, so a malformed reply is an error whatever its size. One that fits is
  // returned byte for byte, options included.
  auto parsed = parseMessage(reply);
  if (!parsed) return parsed.error();
  if (reply.size() <= limit) return std::vector<uint8_t>(reply.begin(), reply.end());
  const Message& message = parsed.value();

  // The OPT record goes along without its options: they belong to one hop (cookies, padding)
  // and would only take room.
  std::optional<Record> opt;
  for (const auto& record : message.additionals) {
    if (isOpt(record)) opt = Record{"", kTypeOpt, record.klass, record.ttl, {}};
  }
  // Set aside from the start, so that the OPT record written last still fits: its root name takes
  // one byte whatever came before. `limit` must leave room for the header and this, 12 + 11 bytes;
  // udpReplyLimit gives far more.
  const size_t optSize = opt ? kMinRecordSize : 0;

  Writer writer;
  writeHeader(writer, message);
  size_t questions = message.questions.size();
  if (auto error = writeQuestions(writer, message)) return *error;
  if (writer.size() + optSize > limit) {
    writer.truncate(kHeaderSize);  // not even the questions fit: the asker retries over TCP
    questions = 0;
  }
  size_t kept[3] = {};
  bool full = questions == 0;
  const std::vector<Record>* sections[3] = {&message.answers, &message.authorities,
                                            &message.additionals};
  for (size_t s = 0; s < 3 && !full; ++s) {
    for (const auto& record : *sections[s]) {
      if (isOpt(record)) continue;
      const size_t before = writer.size();
      if (auto error = writeRecord(writer, record)) return *error;
      // The size of a record depends on how well its name compresses, so it is written first and
      // taken back if it does not fit. The first that fails ends all sections, even if a smaller
      // one later would fit, so what is kept is an unbroken run from the start.
      if (writer.size() + optSize > limit) {
        writer.truncate(before);
        full = true;
        break;
      }
      ++kept[s];
    }
  }
  if (opt) {
    if (auto error = writeRecord(writer, *opt)) return *error;
  }
  setCounts(writer, questions, kept[0], kept[1], kept[2] + (opt ? 1 : 0));
  // Offset 2 holds the flags. TC tells the asker that the reply was cut and to ask again over TCP.
  writer.put16(2, static_cast<uint16_t>(message.flags | kFlagTc));
  return std::move(writer.bytes());
}

std::vector<AddressAnswer> addressAnswers(const Message& reply) {
  std::vector<AddressAnswer> found;
  for (const auto& record : reply.answers) {
    // Only the answer section is read, and CNAME records are passed over. After a CNAME chain,
    // `name` is therefore the owner of the address, not the name that was asked for.
    if (record.klass != kClassIn) continue;
    const bool v4 = record.type == kTypeA && record.data.size() == 4;
    const bool v6 = record.type == kTypeAaaa && record.data.size() == 16;
    if (!v4 && !v6) continue;
    AddressAnswer answer;
    answer.name = record.name;
    answer.ipv6 = v6;
    // An IPv4 address fills the first four bytes of the array; `ipv6` tells how many count.
    std::copy(record.data.begin(), record.data.end(), answer.address.begin());
    answer.ttl = record.ttl;
    found.push_back(std::move(answer));
  }
  return found;
}

std::string lowerName(std::string_view name) {
  std::string lower(name);
  for (auto& c : lower) {
    // Only ASCII letters change, whatever the locale, as DNS compares names. Escapes such as \032
    // hold no letters and stay as they are.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower;
}

std::vector<uint8_t> frameForTcp(std::span<const uint8_t> message) {
  std::vector<uint8_t> framed;
  const size_t length = message.size();
  // A longer message does not fit the 16-bit length, so the result is empty and the caller has to
  // check for that. A message of 300 bytes is framed with 01 2c in front.
  if (length > kMaxMessageSize) return framed;
  framed.reserve(2 + length);
  framed.push_back(static_cast<uint8_t>(length >> 8));
  framed.push_back(static_cast<uint8_t>(length));
  framed.insert(framed.end(), message.begin(), message.end());
  return framed;
}

TcpFrame readTcpFrame(std::span<const uint8_t> stream) {
  TcpFrame frame;
  // Too few bytes so far, here or below, returns the frame as constructed, with nothing consumed;
  // the caller calls again with the same bytes and more.
  if (stream.size() < 2) return frame;
  const size_t length = size_t{stream[0]} << 8 | stream[1];
  if (length < kHeaderSize) {
    frame.status = TcpFrame::Status::invalid;
    return frame;
  }
  if (stream.size() < 2 + length) return frame;
  frame.status = TcpFrame::Status::complete;
  // A view into `stream`, not a copy: it holds only while the caller's buffer stays unchanged. For
  // a length of 300, `consumed` is 302, the bytes to drop before reading the next frame.
  frame.message = stream.subspan(2, length);
  frame.consumed = 2 + length;
  return frame;
}

}  // namespace vantun::dns

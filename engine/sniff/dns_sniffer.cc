#include "engine/sniff/dns_sniffer.h"

#include "engine/dns/dns_message.h"

namespace vantun::sniff {
namespace {

// The header of a query, as far as it has arrived: QR clear, a question, no answer or authority
// records. Lets a stream that is not DNS be turned away before the length it seems to announce
// has arrived.
bool queryHeaderSoFar(std::span<const uint8_t> header) {
  if (header.size() > 2 && (header[2] & 0x80) != 0) return false;
  if (header.size() < dns::kHeaderSize) return true;
  auto count = [&](size_t at) { return header[at] << 8 | header[at + 1]; };
  return count(4) >= 1 && count(6) == 0 && count(8) == 0;
}

}  // namespace

SniffOutcome sniffDnsDatagram(std::span<const uint8_t> datagram) {
  auto message = dns::parseMessage(datagram);
  if (message && dns::isQuery(message.value())) return SniffOutcome::recognised("dns", {});
  return SniffOutcome::notRecognised();
}

SniffOutcome sniffDnsStream(std::span<const uint8_t> stream) {
  const dns::TcpFrame frame = dns::readTcpFrame(stream);
  switch (frame.status) {
    case dns::TcpFrame::Status::invalid:
      return SniffOutcome::notRecognised();
    case dns::TcpFrame::Status::needMore: {
      // A length we would not wait for, or a header that already cannot be a query's.
      if (stream.size() >= 2 && (size_t{stream[0]} << 8 | stream[1]) + 2 > kStreamSniffLimit) {
        return SniffOutcome::notRecognised();
      }
      if (stream.size() > 2 && !queryHeaderSoFar(stream.subspan(2))) {
        return SniffOutcome::notRecognised();
      }
      return SniffOutcome::needMore();
    }
    case dns::TcpFrame::Status::complete:
      return sniffDnsDatagram(frame.message);
  }
  return SniffOutcome::notRecognised();
}

}  // namespace vantun::sniff

#include "engine/sniff/tls_sniffer.h"

#include <algorithm>
#include <vector>

#include "engine/sniff/client_hello.h"
#include "engine/sniff/host_name.h"

namespace vantun::sniff {
namespace {

constexpr uint8_t kRecordHandshake = 22;
constexpr size_t kRecordHeaderSize = 5;
constexpr size_t kMaxRecordPlaintext = 16384;

bool plausibleHeaderStart(std::span<const uint8_t> header) {
  if (!header.empty() && header[0] != kRecordHandshake) return false;
  if (header.size() > 1 && header[1] != 3) return false;
  return true;
}

}  // namespace

SniffOutcome sniffTls(std::span<const uint8_t> stream) {
  // The handshake bytes of the records so far, the last record possibly in part.
  std::vector<uint8_t> handshake;
  size_t at = 0;
  for (;;) {
    const size_t left = stream.size() - at;
    if (left < kRecordHeaderSize) {
      if (!plausibleHeaderStart(stream.subspan(at))) return SniffOutcome::notRecognised();
      break;  // wait for the rest of the header
    }
    const auto header = stream.subspan(at, kRecordHeaderSize);
    const size_t length = size_t{header[3]} << 8 | header[4];
    if (!plausibleHeaderStart(header) || length == 0 || length > kMaxRecordPlaintext) {
      return SniffOutcome::notRecognised();
    }
    const size_t available = std::min(length, left - kRecordHeaderSize);
    const auto payload = stream.subspan(at + kRecordHeaderSize, available);
    handshake.insert(handshake.end(), payload.begin(), payload.end());
    at += kRecordHeaderSize + available;

    const HelloOutcome hello = readClientHello(handshake);
    switch (hello.status) {
      case HelloOutcome::Status::complete:
        return SniffOutcome::recognised("tls", cleanHostName(hello.serverName));
      case HelloOutcome::Status::tooLarge:
        return SniffOutcome::recognised("tls", {});
      case HelloOutcome::Status::invalid:
        return SniffOutcome::notRecognised();
      case HelloOutcome::Status::needMore:
        break;
    }
    if (available < length) break;  // the record goes on beyond what has arrived
  }
  if (stream.size() >= kStreamSniffLimit) {
    // Records of a ClientHello so far, but its end is beyond what we wait for.
    return handshake.empty() ? SniffOutcome::notRecognised() : SniffOutcome::recognised("tls", {});
  }
  return SniffOutcome::needMore();
}

}  // namespace vantun::sniff

// Learning a connection's protocol and host name from its first bytes, before an outbound is
// chosen. The bytes are only read: the caller passes them on unchanged. Pure code, no I/O.
//
// A TCP connection: call sniffStream() with everything received so far (from the start) each
// time more arrives, until it answers something other than needMore; give it at most
// kStreamSniffLimit bytes, at which point it always decides. A UDP flow: feed a DatagramSniffer
// the flow's datagrams in order until it decides (a QUIC ClientHello may span datagrams); it
// decides by kMaxSniffDatagrams at the latest. Waiting for the bytes (a short bound, for
// protocols where the server speaks first) is the caller's business.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

namespace vantun::sniff {

inline constexpr size_t kStreamSniffLimit = 16384;
inline constexpr size_t kMaxSniffDatagrams = 4;

enum class SniffStatus { needMore, recognised, notRecognised };

struct SniffOutcome {
  SniffStatus status = SniffStatus::notRecognised;
  // Recognised: the protocol as route rules name it: "tls", "http", "dns" or "quic".
  std::string protocol;
  // Recognised: the host name it carried, lower-cased, without port or trailing dot; "" when it
  // carried none or one that is not printable ASCII. DNS gives none: the question is the query's
  // business, not the flow's destination.
  std::string host;

  static SniffOutcome needMore() { return {SniffStatus::needMore, {}, {}}; }
  static SniffOutcome notRecognised() { return {SniffStatus::notRecognised, {}, {}}; }
  static SniffOutcome recognised(std::string protocol, std::string host) {
    return {SniffStatus::recognised, std::move(protocol), std::move(host)};
  }
  bool operator==(const SniffOutcome&) const = default;
};

// TLS (ClientHello server name), HTTP/1.x (Host) or DNS over TCP (a framed query).
SniffOutcome sniffStream(std::span<const uint8_t> firstBytes);

class QuicSniffer;

// DNS (a datagram that parses as a query) or QUIC (a client Initial of version 1 or 2).
class DatagramSniffer {
 public:
  DatagramSniffer();
  ~DatagramSniffer();
  DatagramSniffer(const DatagramSniffer&) = delete;
  DatagramSniffer& operator=(const DatagramSniffer&) = delete;

  // The next datagram of the flow (client to server). After a decision, further calls repeat it.
  SniffOutcome feed(std::span<const uint8_t> datagram);

 private:
  size_t fed_ = 0;
  bool decided_ = false;
  SniffOutcome decision_;
  std::unique_ptr<QuicSniffer> quic_;
};

// One datagram alone: what a fresh DatagramSniffer says about it.
SniffOutcome sniffDatagram(std::span<const uint8_t> datagram);

}  // namespace vantun::sniff

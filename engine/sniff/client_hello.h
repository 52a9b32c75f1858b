// Reading the server name out of a TLS ClientHello handshake message (RFC 8446 section 4.1.2,
// server_name of RFC 6066). The input is the handshake byte stream, as TLS records carry it over
// TCP or CRYPTO frames carry it in QUIC: a 4-byte handshake header, then the message.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace vantun::sniff {

// A ClientHello larger than this is not waited for.
inline constexpr size_t kMaxClientHelloSize = 16384;

struct HelloOutcome {
  enum class Status {
    needMore,  // a ClientHello so far; its end has not arrived
    complete,  // a whole, well-formed ClientHello
    tooLarge,  // a ClientHello header announcing more than kMaxClientHelloSize
    invalid,   // not a ClientHello, or a malformed one
  };
  Status status = Status::invalid;
  std::string serverName;  // complete: the first host_name entry as sent; "" when there is none
};

HelloOutcome readClientHello(std::span<const uint8_t> handshake);

}  // namespace vantun::sniff

// Arbitrary bytes as a DNS datagram, as the start of a TCP stream of framed DNS messages, and
// as the first bytes the router hands sniffStream() and a DatagramSniffer.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "engine/fuzz/fuzz_checks.h"
#include "engine/sniff/dns_sniffer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vantun;
  const std::span<const uint8_t> bytes(data, size);
  const sniff::SniffOutcome datagram = sniff::sniffDnsDatagram(bytes);
  fuzz::checkHost(datagram);
  if (datagram.status == sniff::SniffStatus::needMore) std::abort();
  fuzz::checkStable(&sniff::sniffDnsStream, bytes);
  fuzz::checkHost(sniff::sniffStream(bytes));
  fuzz::checkHost(sniff::sniffDatagram(bytes));
  return 0;
}

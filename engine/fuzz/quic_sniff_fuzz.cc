// QUIC Initials whose frames are the fuzzer's bytes. Random bytes never pass the AEAD, so the
// input is sealed into genuine client Initials (the tests' sealing helper) to reach the frame
// reader, the CRYPTO reassembly and the ClientHello reader; the raw bytes also go to the packet
// opener as they are.
//
// Input: byte 0 picks the version (bit 0) and how many datagrams (bits 1-2, 1 to 4); byte 1
// where the frames are cut between datagrams; the rest are the frames.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "engine/fuzz/fuzz_checks.h"
#include "engine/sniff/quic_initial.h"
#include "tests/engine_sniff/quic_seal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vantun;
  const std::span<const uint8_t> bytes(data, size);
  (void)sniff::quic::openClientInitial(bytes);
  fuzz::checkHost(sniff::sniffDatagram(bytes));
  if (size < 2) return 0;

  const uint32_t version = (data[0] & 1) ? sniff::quic::kVersion2 : sniff::quic::kVersion1;
  const size_t datagrams = 1 + ((data[0] >> 1) & 3);
  const std::span<const uint8_t> frames = bytes.subspan(2);
  const size_t piece = std::max<size_t>(1, frames.size() / datagrams + data[1] % 16);
  static const uint8_t kDestinationId[8] = {1, 2, 3, 4, 5, 6, 7, 8};

  sniff::DatagramSniffer sniffer;
  sniff::SniffOutcome outcome = sniff::SniffOutcome::needMore();
  uint32_t packetNumber = 0;
  for (size_t at = 0; at < frames.size() || packetNumber == 0; at += piece) {
    const auto part = frames.subspan(std::min(at, frames.size()),
                                     std::min(piece, frames.size() - std::min(at, frames.size())));
    std::vector<uint8_t> padded(part.begin(), part.end());
    if (padded.size() < 20) padded.resize(20, 0);  // room for the header protection sample
    const auto datagram =
        testing::sealClientInitial(version, kDestinationId, {}, packetNumber++, padded);
    if (!sniff::quic::openClientInitial(datagram)) std::abort();  // our own packet must open
    outcome = sniffer.feed(datagram);
    fuzz::checkHost(outcome);
    if (packetNumber == 1 && outcome.status == sniff::SniffStatus::notRecognised) std::abort();
    if (outcome.status != sniff::SniffStatus::needMore) break;
  }
  return 0;
}

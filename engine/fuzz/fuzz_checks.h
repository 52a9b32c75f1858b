// What every fuzz target of the protocol code checks besides "no crash": a sniffer's decision
// never changes as more bytes of the same stream arrive, and a host name it hands out is safe
// for rule matching and log lines.
#pragma once

#include <cstdlib>
#include <span>

#include "engine/sniff/sniff.h"

namespace vantun::fuzz {

inline void checkHost(const sniff::SniffOutcome& outcome) {
  if (outcome.status != sniff::SniffStatus::recognised) {
    if (!outcome.protocol.empty() || !outcome.host.empty()) std::abort();
    return;
  }
  if (outcome.host.size() > 255) std::abort();
  for (char c : outcome.host) {
    if (c < '!' || c > '~' || (c >= 'A' && c <= 'Z')) std::abort();
  }
}

// `sniffer` over the whole input and over two of its beginnings: a beginning that decided must
// have decided what the whole input decides.
template <class Sniffer>
void checkStable(Sniffer sniffer, std::span<const uint8_t> stream) {
  if (stream.size() > sniff::kStreamSniffLimit) stream = stream.first(sniff::kStreamSniffLimit);
  const sniff::SniffOutcome whole = sniffer(stream);
  checkHost(whole);
  for (size_t cut : {stream.size() / 2, stream.size() > 0 ? stream.size() - 1 : 0}) {
    const sniff::SniffOutcome part = sniffer(stream.first(cut));
    checkHost(part);
    if (part.status != sniff::SniffStatus::needMore && !(part == whole)) std::abort();
  }
}

}  // namespace vantun::fuzz

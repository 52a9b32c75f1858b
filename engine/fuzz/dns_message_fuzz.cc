// Arbitrary bytes as a DNS message. Reading must refuse or succeed without reading out of
// bounds; what reads must write and read back as the same message; a reply cut for UDP must
// fit and read; the engine's own replies and the cache must accept whatever reads.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "engine/dns/dns_cache.h"
#include "engine/dns/dns_message.h"

using namespace vantun::dns;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> bytes(data, size);
  (void)readTcpFrame(bytes);
  auto message = parseMessage(bytes);
  if (!message) return 0;

  auto written = writeMessage(message.value());
  if (written) {
    auto again = parseMessage(written.value());
    if (!again || !(again.value() == message.value())) std::abort();
  }
  for (size_t limit : {size_t{23}, size_t{512}, size_t{1232}}) {
    auto cut = truncateForUdp(bytes, limit);
    if (!cut || cut->size() > std::max(limit, size)) std::abort();
    if (size > limit && cut->size() > limit) std::abort();
    if (!parseMessage(cut.value())) std::abort();
  }
  if (isQuery(message.value())) {
    for (const Message& reply : {successReply(message.value()), servfailReply(message.value())}) {
      auto replyBytes = writeMessage(reply);
      if (!replyBytes || !parseMessage(replyBytes.value())) std::abort();
    }
    (void)udpReplyLimit(message.value());
  }
  (void)addressAnswers(message.value());
  DnsCache cache(2);
  cache.store(message.value());
  if (auto hit = cache.lookup(message.value()); hit && hit->questions != message->questions) {
    std::abort();
  }
  return 0;
}

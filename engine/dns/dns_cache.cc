/*
 * Keeps DNS replies in wire form under their question and hands them out again, with lowered TTLs,
 * until they expire or must make room. entries_ finds a reply by key; uses_ lists the same keys,
 * most recently used first, and each entry remembers its place there. Both must stay in step with
 * bytes_, so entries leave through drop. A lookup reorders the list and can remove an entry, so it
 * counts as a write.
 */
#include "engine/dns/dns_cache.h"

#include <algorithm>

namespace vantun::dns {
namespace {

// How long a reply may be kept, in seconds; nullopt when it must not be kept.
std::optional<uint32_t> lifetimeOf(const Message& reply) {
  if (reply.truncated() || reply.questions.size() != 1) return std::nullopt;
  if (reply.rcode() != kRcodeNoError && reply.rcode() != kRcodeNxDomain) return std::nullopt;
  std::optional<uint32_t> lifetime;
  auto lower = [&](uint32_t ttl) { lifetime = std::min(lifetime.value_or(ttl), ttl); };
  if (reply.rcode() == kRcodeNoError && !reply.answers.empty()) {
    for (const auto& record : reply.answers) lower(record.ttl);
    for (const auto& record : reply.authorities) lower(record.ttl);
  } else {
    // A reply without answers lives for the smaller of the SOA record's own TTL and its minimum
    // field. That field is the last of the five 32-bit numbers that end the data, hence the 20
    // bytes. With no usable SOA the reply is not kept.
    for (const auto& record : reply.authorities) {
      if (record.type != kTypeSoa || record.data.size() < 20) continue;
      const uint8_t* minimum = record.data.data() + record.data.size() - 4;
      lower(uint32_t{minimum[0]} << 24 | uint32_t{minimum[1]} << 16 | uint32_t{minimum[2]} << 8 |
            minimum[3]);
      lower(record.ttl);
    }
  }
  if (!lifetime || *lifetime == 0) return std::nullopt;
  return std::min(*lifetime, DnsCache::kMaxTtl);
}

}  // namespace

DnsCache::DnsCache(size_t capacity, size_t maxBytes, Clock clock)
    : capacity_(std::max<size_t>(capacity, 1)), maxBytes_(maxBytes), clock_(std::move(clock)) {}

std::optional<std::string> DnsCache::keyOf(const Message& message) {
  if (message.questions.size() != 1) return std::nullopt;
  const Question& question = message.questions.front();
  std::string key = lowerName(question.name);
  // The four bytes after the separator have a fixed width, so the name cannot run into them; type
  // 28 is stored as 0x00 0x1c.
  key += '\0';
  key += static_cast<char>(question.type >> 8);
  key += static_cast<char>(question.type);
  key += static_cast<char>(question.klass >> 8);
  key += static_cast<char>(question.klass);
  return key;
}

size_t DnsCache::costOf(const std::string& key, const Entry& entry) {
  return kEntryOverhead + key.size() + entry.reply.size();
}

void DnsCache::drop(std::unordered_map<std::string, Entry>::iterator entry) {
  bytes_ -= costOf(entry->first, entry->second);
  uses_.erase(entry->second.use);
  entries_.erase(entry);
}

void DnsCache::store(const Message& reply) {
  auto key = keyOf(reply);
  auto lifetime = lifetimeOf(reply);
  if (!key || !lifetime) return;
  // The old reply goes even if the new one then proves too large to keep. A reply that has no
  // lifetime has already returned and leaves the old one in place.
  if (auto old = entries_.find(*key); old != entries_.end()) drop(old);

  Message kept = reply;
  kept.id = 0;
  // An OPT record belongs to a single exchange and not to the answer.
  std::erase_if(kept.additionals, [](const Record& r) { return r.type == kTypeOpt; });
  auto wire = writeMessage(kept);
  if (!wire || wire->size() > kMaxEntryBytes) return;
  const auto now = clock_();
  Entry entry{std::move(*wire), now, now + std::chrono::seconds(*lifetime), {}};
  const size_t cost = costOf(*key, entry);
  if (cost > maxBytes_) return;
  // The cost is at most maxBytes_ here, so dropping from the least recently used end makes room at
  // the latest when the cache is empty.
  while (!entries_.empty() && (entries_.size() >= capacity_ || bytes_ + cost > maxBytes_)) {
    drop(entries_.find(uses_.back()));
  }
  uses_.push_front(*key);
  entry.use = uses_.begin();
  bytes_ += cost;
  entries_.emplace(std::move(*key), std::move(entry));
}

std::optional<Message> DnsCache::lookup(const Message& query) {
  auto key = keyOf(query);
  if (!key) return std::nullopt;
  auto found = entries_.find(*key);
  if (found == entries_.end()) return std::nullopt;
  const auto now = clock_();
  Entry& entry = found->second;
  if (now >= entry.expires) {
    drop(found);
    return std::nullopt;
  }
  auto parsed = parseMessage(entry.reply);
  if (!parsed) {  // written by us: cannot happen, but a bad entry must not stay
    drop(found);
    return std::nullopt;
  }
  uses_.splice(uses_.begin(), uses_, entry.use);

  const auto aged = std::chrono::duration_cast<std::chrono::seconds>(now - entry.stored).count();
  Message reply = std::move(parsed.value());
  reply.id = query.id;
  // The key ignores letter case, so the stored question may be spelled differently from the one
  // asked now.
  reply.questions = query.questions;
  reply.flags = static_cast<uint16_t>((reply.flags & ~kFlagRd) | (query.flags & kFlagRd));
  for (auto* section : {&reply.answers, &reply.authorities, &reply.additionals}) {
    for (auto& record : *section) {
      // A TTL of 300 stored 100 seconds ago is returned as 200. Additional records do not count
      // towards the lifetime, so theirs can run out first; it then stays at 0 and does not wrap.
      record.ttl = record.ttl > aged ? static_cast<uint32_t>(record.ttl - aged) : 0;
    }
  }
  setEdnsFor(reply, query);
  return reply;
}

}  // namespace vantun::dns

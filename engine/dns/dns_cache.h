// A small cache of DNS replies that honours their TTLs. Bounded in entries: when full, the entry
// used least recently goes. The clock is passed in so that expiry can be tested without waiting.
// Not thread-safe: one owner.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <optional>
#include <string>
#include <unordered_map>

#include "engine/dns/dns_message.h"

namespace vantun::dns {

class DnsCache {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  static constexpr uint32_t kMaxTtl = 86400;  // a longer TTL is kept for a day

  explicit DnsCache(size_t capacity, Clock clock = &std::chrono::steady_clock::now);

  // Keeps a reply for its first question. Only whole successful answers and negative answers
  // that carry an SOA (RFC 2308) are kept; truncated replies, failures and TTL 0 are not. A
  // positive answer lives for its smallest TTL, a negative one for the SOA's TTL or minimum,
  // whichever is smaller.
  void store(const Message& reply);

  // The kept reply for `query`'s question, made into a reply to `query`: its id, its questions
  // as asked (letter case), RD as asked, an OPT record when the query had one, and every TTL
  // lowered by the time the reply has been kept. nullopt when none is kept or it has expired.
  std::optional<Message> lookup(const Message& query);

  size_t size() const { return entries_.size(); }

 private:
  struct Entry {
    Message reply;
    std::chrono::steady_clock::time_point stored;
    std::chrono::steady_clock::time_point expires;
    std::list<std::string>::iterator use;
  };
  static std::optional<std::string> keyOf(const Message& message);

  size_t capacity_;
  Clock clock_;
  std::unordered_map<std::string, Entry> entries_;
  std::list<std::string> uses_;  // most recently used first
};

}  // namespace vantun::dns

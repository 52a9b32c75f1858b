// A small cache of DNS replies that honours their TTLs. Bounded in entries and in bytes: when
// either is full, the entry used least recently goes. Replies are kept in wire form (names
// compressed, as the server sent them), a fraction of the size of the message read, and a reply
// over kMaxEntryBytes is not kept, so a hostile server's replies cannot fill memory nor make every
// hit costly. The clock is passed in so that expiry can be tested without waiting. Not
// thread-safe: one owner.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "engine/dns/dns_message.h"

namespace vantun::dns {

class DnsCache {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  static constexpr uint32_t kMaxTtl = 86400;  // a longer TTL is kept for a day

  static constexpr size_t kDefaultBytes = 4 << 20;
  static constexpr size_t kMaxEntryBytes = 16 * 1024;  // a reply in wire form, without its OPT
  // What an entry costs besides its reply and key: the entry, its map node and its use.
  static constexpr size_t kEntryOverhead = 160;

  explicit DnsCache(size_t capacity, Clock clock = &std::chrono::steady_clock::now)
      : DnsCache(capacity, kDefaultBytes, std::move(clock)) {}
  DnsCache(size_t capacity, size_t maxBytes, Clock clock);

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
  // What the kept entries cost, counted as kEntryOverhead and the bytes of reply and key each.
  size_t bytes() const { return bytes_; }

 private:
  struct Entry {
    std::vector<uint8_t> reply;  // wire form, id 0, no OPT record
    std::chrono::steady_clock::time_point stored;
    std::chrono::steady_clock::time_point expires;
    std::list<std::string>::iterator use;
  };
  static std::optional<std::string> keyOf(const Message& message);
  static size_t costOf(const std::string& key, const Entry& entry);
  void drop(std::unordered_map<std::string, Entry>::iterator entry);

  size_t capacity_;
  size_t maxBytes_;
  size_t bytes_ = 0;
  Clock clock_;
  std::unordered_map<std::string, Entry> entries_;
  std::list<std::string> uses_;  // most recently used first
};

}  // namespace vantun::dns

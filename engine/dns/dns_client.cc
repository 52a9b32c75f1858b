/*
 * Answers each query from the cache if it can, otherwise from the one upstream that the rules name
 * for the question, raced against a timer. The constructor makes the upstreams once and keeps the
 * unusable ones too, without an upstream. A query then passes the cache, the rule choice, the
 * in-flight limits and the exchange, in that order; a failure at any of the later steps becomes a
 * SERVFAIL reply. A good reply is stored before it is fitted to the asker.
 */
#include "engine/dns/dns_client.h"

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>

#include "engine/log/logger.h"

namespace vantun::dns {

DnsClient::DnsClient(const DnsOptions& options, OutboundOf outboundOf, std::string directTag,
                     Logger& logger, std::chrono::steady_clock::duration bound)
    : rules_(options), cache_(kCacheEntries), logger_(logger), bound_(bound) {
  for (const auto& entry : options.servers) {
    Server server;
    server.strategy = entry.strategy;
    auto made = makeUpstream(entry, outboundOf, directTag);
    if (made) {
      server.upstream = std::move(made.value());
    } else {
      server.problem = made.error().text;
      logger_.warn("dns", made.error().text);
    }
    servers_.emplace(entry.tag, std::move(server));
  }
}

std::string DnsClient::strategyFor(std::string_view name, uint16_t type) const {
  auto found = servers_.find(rules_.select(name, type).server);
  return found == servers_.end() ? std::string() : found->second.strategy;
}

Task<Message> DnsClient::exchange(const Message& query) {
  using namespace asio::experimental::awaitable_operators;
  if (query.questions.empty()) co_return replyTo(query, kRcodeFormErr);
  const Question& question = query.questions.front();
  if (auto kept = cache_.lookup(query)) co_return std::move(*kept);
  auto choice = rules_.select(question.name, question.type);
  auto found = servers_.find(choice.server);
  if (found == servers_.end() || !found->second.upstream) {
    logger_.debug("dns", "no usable server \"", choice.server, "\"");
    co_return servfailReply(query);
  }
  if (*found->second.inFlight >= kMaxInFlightPerServer || *inFlight_ >= kMaxInFlight) {
    logger_.debug("dns", question.name, " type ", question.type, " via ", choice.server,
                  ": too many queries in flight");
    co_return servfailReply(query);
  }
  // Gives both slots back on every way out, a cancelled coroutine included. Nothing suspends
  // between the limit check and the two increments, so no other query on the loop can slip in
  // between.
  struct InFlight {
    std::shared_ptr<size_t> server, all;
    ~InFlight() {
      --*server;
      --*all;
    }
  } inFlight{found->second.inFlight, inFlight_};
  ++*inFlight.server;
  ++*inFlight.all;
  asio::steady_timer timer(co_await asio::this_coro::executor, bound_);
  // Whichever side ends first cancels the other; index 1 means the timer won.
  auto outcome = co_await (found->second.upstream->exchange(query) || timer.async_wait(kNoThrow));
  if (outcome.index() == 1) {
    logger_.debug("dns", question.name, " type ", question.type, " via ", choice.server,
                  ": no reply in time");
    co_return servfailReply(query);
  }
  auto& reply = std::get<0>(outcome);
  if (!reply) {
    logger_.debug("dns", question.name, " type ", question.type, " via ", choice.server, ": ",
                  reply.error().text);
    co_return servfailReply(query);
  }
  // Stored before the move below, which leaves `reply` without its contents.
  cache_.store(*reply);
  Message answer = std::move(reply.value());
  answer.id = query.id;
  setEdnsFor(answer, query);
  co_return answer;
}

}  // namespace vantun::dns

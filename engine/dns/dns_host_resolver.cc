/*
 * Turns a host name into IPv4 addresses by asking the DNS client for A records. An address literal
 * is returned without a query, and text that is not a host name is refused before one is sent. A
 * failed result code and an answer without IPv4 addresses both become errors, so a success holds
 * at least one address.
 */
#include "engine/dns/dns_host_resolver.h"

#include <asio/experimental/awaitable_operators.hpp>
#include <random>

#include "engine/config/value_formats.h"

namespace vantun::dns {

using vantrelo::Error;
using vantrelo::Result;

namespace {

uint16_t nextId() {
  static thread_local std::mt19937 generator{std::random_device{}()};
  return static_cast<uint16_t>(generator());
}

}  // namespace

Task<Result<std::vector<packet::Ipv4Address>>> DnsHostResolver::resolve(std::string_view host) {
  std::string name(host);
  if (auto address = packet::Ipv4Address::parse(name))
    co_return std::vector<packet::Ipv4Address>{*address};
  if (!name.empty() && name.back() == '.') name.pop_back();
  if (!config::isHostName(name))
    co_return Error{"cannot resolve \"" + name + "\": not a host name"};
  std::string strategy = client_.strategyFor(name, kTypeA);
  Message reply;
  if (strategy == "prefer_ipv4") {
    // Both families at once, as the strategy says; the engine has no IPv6 path, so only the A
    // answers serve.
    using namespace asio::experimental::awaitable_operators;
    auto both = co_await (client_.exchange(makeQuery(nextId(), name, kTypeA)) &&
                          client_.exchange(makeQuery(nextId(), name, kTypeAaaa)));
    // The AAAA reply is awaited but dropped. Both query temporaries live until the whole co_await
    // ends, as exchange holds them by reference while it waits.
    reply = std::move(std::get<0>(both));
  } else {
    reply = co_await client_.exchange(makeQuery(nextId(), name, kTypeA));
  }
  if (reply.rcode() != kRcodeNoError)
    co_return Error{"cannot resolve \"" + name + "\": result code " +
                    std::to_string(reply.rcode())};
  std::vector<packet::Ipv4Address> addresses;
  for (const auto& answer : addressAnswers(reply)) {
    if (answer.ipv6) continue;
    const auto& b = answer.address;
    addresses.push_back(
        {uint32_t{b[0]} << 24 | uint32_t{b[1]} << 16 | uint32_t{b[2]} << 8 | uint32_t{b[3]}});
  }
  if (addresses.empty()) co_return Error{"cannot resolve \"" + name + "\": no IPv4 address"};
  co_return addresses;
}

}  // namespace vantun::dns

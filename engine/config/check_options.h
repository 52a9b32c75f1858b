// Checks of an options record that go beyond its shape: values in range and known, and every
// tag that one part names present in the other part.
#pragma once

#include <string_view>

#include "base/result.h"
#include "engine/options.h"

namespace vantun {

// Checks `options` as createInstance() needs them. Errors name the key path as a document would
// write it (e.g. `route.rules[2].outbound: no outbound has the tag "prxy"`), quote the bad value,
// and never show a `uuid`.
//   - Tags: outbound tags and DNS server tags are each unique in their own name space; a DNS
//     server's `detour`, a route rule's `outbound` and `route.final` name an outbound; a DNS
//     rule's `server` and `dns.final` name a DNS server.
//   - Values: known log level, outbound, inbound and transport types, DNS strategy, VMess
//     security, packet encoding, network, protocol and stack; ports 1..65535; MTU 68..65535
//     (1280.. with an IPv6 address); addresses and prefixes that parse; a valid user id.
vantrelo::Status checkOptions(const Options& options);

// readOptions() and then checkOptions(): what `vantun check` reports for a document.
vantrelo::Status checkDocument(std::string_view document);

}  // namespace vantun

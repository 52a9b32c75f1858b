// The pieces of the tunnel engine's configuration document: a fixed head, five proxy outbounds
// and a fixed tail. Deployment values (proxy hosts, transport hosts, resolvers, directly routed
// networks, platform hosts, user ids) come from the build settings.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vantrelo::configs {

inline constexpr std::size_t kVariantCount = 5;

// Opens the document: log, dns and inbounds, then the key "outbounds" and its opening bracket.
const std::string& configHead();

// The proxy outbound of variant `index` (0 to 4) with that variant's user id as its uuid,
// followed by the comma that separates it from the next outbound. The result holds a credential:
// never log it.
std::string proxyVariant(std::size_t index);

// The remaining outbounds, the end of the outbound list, the route object and the closing brace.
const std::string& configTail();

// configHead, proxyVariant(index) and configTail joined with nothing between them.
std::string assembleDocument(std::size_t index);

// The text the engine receives for variant `index`: the assembly passed through the
// printf-style formatter with `uuid` as the only argument and cut before the first "%!". The
// pieces hold no '%', so this is the assembly itself and `uuid` never enters it.
std::string buildDocument(std::size_t index, std::string_view uuid);

}  // namespace vantrelo::configs

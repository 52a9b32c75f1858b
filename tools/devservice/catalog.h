// The game servers that the development service publishes, with placeholder images of its own so
// that nothing is fetched from outside.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace devservice {

// The /api/servers answer: one object per server. `imageBase` is the address that image paths
// are appended to ("http://127.0.0.1:4961"). Player counts drift from minute to minute.
nlohmann::ordered_json serverList(std::string_view imageBase,
                                  std::chrono::system_clock::time_point now);

// The SVG picture of the server with this slug ("northbay"), or nothing for an unknown slug.
std::optional<std::string> serverImage(std::string_view slug);

}  // namespace devservice

// The host names sniffers hand to the router: made safe for rule matching and log lines.
#pragma once

#include <string>
#include <string_view>

namespace vantun::sniff {

// Lower-cased, one trailing dot removed; "" when empty, longer than 255 bytes, or holding a byte
// outside printable ASCII ('!'..'~'), so that no outside bytes reach a log line.
std::string cleanHostName(std::string_view raw);

}  // namespace vantun::sniff

// The bytes captured from Debian's v2ray as a client (fixtures/capture_v2ray_client.py): what it
// sent, behind its HTTP request head, to a listener of ours.
#pragma once

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace vantun::proxy::testing {

// The payload the capture sent through v2ray, and where v2ray was told to send it.
inline constexpr char kFixturePayload[] = "vantrelo fixture payload: hello through the proxy\n";

inline std::vector<uint8_t> readFixture(const std::string& name) {
  std::ifstream in(std::string(VANTRELO_PROXY_FIXTURES) + "/" + name, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace vantun::proxy::testing

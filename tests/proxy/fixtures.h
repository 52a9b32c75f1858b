// Bytes captured once from Debian's v2ray: as a client (fixtures/capture_v2ray_client.py), what
// it sent behind its HTTP request head to a listener of ours; as a server
// (fixtures/capture_v2ray_server.cc), what it answered to a request of ours.
#pragma once

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "engine/proxy/vmess_header.h"

namespace vantun::proxy::testing {

// The payload the capture sent through v2ray, and where v2ray was told to send it.
inline constexpr char kFixturePayload[] = "vantrelo fixture payload: hello through the proxy\n";

// The request behind v2ray_vmess_aes_response.bin: fixed body key, IV and V, so the response
// v2ray sealed for it opens with them (the auth id, sealed at capture time, does not matter).
inline VmessRequest fixtureResponseRequest(uint16_t echoPort) {
  VmessRequest r;
  for (uint8_t i = 0; i < 16; ++i) {
    r.bodyKey[i] = static_cast<uint8_t>(0xa0 + i);
    r.bodyIv[i] = static_cast<uint8_t>(0xc0 + i);
  }
  r.responseCheck = 0x3c;
  r.security = VmessSecurity::aes128Gcm;
  r.command = VmessCommand::tcp;
  r.destination = Destination::ipv4(0x7f000001, echoPort);
  return r;
}

inline std::vector<uint8_t> readFixture(const std::string& name) {
  std::ifstream in(std::string(VANTRELO_PROXY_FIXTURES) + "/" + name, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace vantun::proxy::testing

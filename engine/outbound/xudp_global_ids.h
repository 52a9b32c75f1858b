// The XUDP global id of a UDP flow: a keyed hash of the flow's local source (the application's
// address and port) and the outbound it leaves through. Every proxy connection the flow opens,
// after a failure or a change of network too, names the same id, so the server gives the flow its
// old UDP socket back and the far peer keeps seeing one address and port; two sources share one
// only by a 64-bit accident. The key is random and lives as long as the engine, so an id tells
// nothing about its source.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "engine/packet/address.h"
#include "engine/proxy/mux_frame.h"

namespace vantun {

class XudpGlobalIds {
 public:
  using Key = std::array<uint8_t, 32>;

  XudpGlobalIds();  // a random key
  explicit XudpGlobalIds(const Key& key) : key_(key) {}

  // Never all-zero (which would mean none).
  proxy::XudpGlobalId of(std::string_view outbound, const packet::Endpoint& source) const;

 private:
  Key key_;
};

}  // namespace vantun

// The machine's network interfaces, as the operating system lists them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace vantrelo::platform {

struct NetInterface {
  std::string name;
  // Hardware address bytes; empty when the interface has none (an all-zero address counts as
  // none).
  std::vector<uint8_t> hardwareAddress;
};

// Every interface, in the order the system reports them.
Result<std::vector<NetInterface>> listInterfaces();

// The interface with this exact name, or an error when there is none.
Result<NetInterface> findInterface(std::string_view name);

// The interface's IP addresses in "address/prefix" form (IPv4 first as the system lists them).
Result<std::vector<std::string>> interfaceAddresses(std::string_view name);

}  // namespace vantrelo::platform

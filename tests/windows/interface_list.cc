// Prints the interface listing as the program sees it, one interface a line:
//   <hardware address or "-"> <TAB> <name> <TAB> <addresses, comma-separated>
// then "hwid <hardware identifier>". interfaces_test.sh compares it with the host's own list.
#include <cstdio>
#include <string>

#include "app/hardware_id.h"
#include "platform/net_interfaces.h"

int main() {
  auto interfaces = vantrelo::platform::listInterfaces();
  if (!interfaces) {
    std::fprintf(stderr, "%s\n", interfaces.error().text.c_str());
    return 1;
  }
  for (const auto& entry : *interfaces) {
    std::string hardware;
    for (const auto byte : entry.hardwareAddress) {
      char pair[4];
      std::snprintf(pair, sizeof pair, "%s%02x", hardware.empty() ? "" : ":", byte);
      hardware += pair;
    }
    std::string addresses;
    if (auto found = vantrelo::platform::interfaceAddresses(entry.name)) {
      for (const auto& address : *found) addresses += (addresses.empty() ? "" : ",") + address;
    } else {
      addresses = "(" + found.error().text + ")";
    }
    std::printf("%s\t%s\t%s\n", hardware.empty() ? "-" : hardware.c_str(), entry.name.c_str(),
                addresses.c_str());
  }
  auto id = vantrelo::hardwareId(vantrelo::platform::listInterfaces);
  std::printf("hwid %s\n", id ? id->c_str() : ("(" + id.error().text + ")").c_str());
  return 0;
}

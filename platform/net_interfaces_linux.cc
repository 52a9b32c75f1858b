#include "platform/net_interfaces.h"

namespace vantrelo::platform {

Result<std::vector<NetInterface>> listInterfaces() { return Error{"not implemented"}; }
Result<NetInterface> findInterface(std::string_view) { return Error{"not implemented"}; }
Result<std::vector<std::string>> interfaceAddresses(std::string_view) {
  return Error{"not implemented"};
}

}  // namespace vantrelo::platform

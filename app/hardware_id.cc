/*
 * Formats the first non-empty hardware address among the listed interfaces, and passes a listing
 * failure on with a prefix.
 */
#include "app/hardware_id.h"

namespace vantrelo {

Result<std::string> hardwareId(const InterfaceLister& listInterfaces) {
  auto interfaces = listInterfaces();
  if (!interfaces) return Error{"hardwareid: " + interfaces.error().text};
  for (const auto& interface : *interfaces) {
    if (interface.hardwareAddress.empty()) continue;
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    for (uint8_t byte : interface.hardwareAddress) {
      if (!text.empty()) text += ':';
      // High half first: 0x1a gives '1', then 'a'.
      text += kDigits[byte >> 4];
      text += kDigits[byte & 0xf];
    }
    return text;
  }
  return std::string();
}

}  // namespace vantrelo

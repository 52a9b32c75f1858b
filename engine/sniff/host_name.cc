/*
 * Normalises a host name in one pass, giving an empty string instead of a partly cleaned one.
 */
#include "engine/sniff/host_name.h"

namespace vantun::sniff {

std::string cleanHostName(std::string_view raw) {
  // Done before the empty check, so "." alone gives "".
  if (!raw.empty() && raw.back() == '.') raw.remove_suffix(1);
  if (raw.empty() || raw.size() > 255) return {};
  std::string host;
  host.reserve(raw.size());
  for (char c : raw) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x21 || byte > 0x7e) return {};
    host += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  return host;
}

}  // namespace vantun::sniff

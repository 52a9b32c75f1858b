/*
 * Checks whether an address has a form that may be opened outside the program, and makes a short,
 * printable form of one for the log.
 */
#include "shell/outside_address.h"

#include <array>

namespace vantrelo::shell {
namespace {

constexpr std::array<std::string_view, 3> kOpenableSchemes = {"https", "http", "fivem"};

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Space is excluded, and so are bytes from 0x80 up, whether char is signed or not.
bool printableAscii(char c) { return c > 0x20 && c < 0x7f; }

}  // namespace

bool isOpenableAddress(std::string_view address) {
  if (address.empty() || address.size() > kMaxOutsideAddress) return false;
  for (const char c : address) {
    if (!printableAscii(c)) return false;
  }
  const auto colon = address.find(':');
  if (colon == std::string_view::npos) return false;
  std::string scheme;
  for (const char c : address.substr(0, colon)) scheme += lower(c);
  bool known = false;
  for (const auto openable : kOpenableSchemes) known = known || scheme == openable;
  if (!known) return false;
  const std::string_view rest = address.substr(colon + 1);
  // "//" and a host: no scheme-relative tricks, no empty authority ("https:///etc/passwd").
  return rest.size() > 2 && rest.starts_with("//") && rest[2] != '/' && rest[2] != '\\' &&
         rest[2] != '?' && rest[2] != '#';
}

std::string addressForLog(std::string_view address) {
  address = address.substr(0, address.find_first_of("?#"));
  std::string shown;
  for (const char c : address.substr(0, 200)) shown += printableAscii(c) ? c : '?';
  if (address.size() > 200) shown += "...";
  return shown;
}

}  // namespace vantrelo::shell

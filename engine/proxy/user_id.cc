#include "engine/proxy/user_id.h"

namespace vantun::proxy {
namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

vantrelo::Result<UserId> parseUserId(std::string_view text) {
  const vantrelo::Error bad{"user id: not a UUID (8-4-4-4-12 hexadecimal digits)"};
  if (text.size() != 36) return bad;
  UserId id{};
  size_t out = 0;
  for (size_t i = 0; i < text.size();) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (text[i] != '-') return bad;
      ++i;
      continue;
    }
    int high = hexValue(text[i]);
    int low = hexValue(text[i + 1]);
    if (high < 0 || low < 0) return bad;
    id[out++] = static_cast<uint8_t>(high << 4 | low);
    i += 2;
  }
  return id;
}

}  // namespace vantun::proxy

#include "engine/proxy/user_id.h"

#include "engine/config/value_formats.h"

namespace vantun::proxy {

vantrelo::Result<UserId> parseUserId(std::string_view text) {
  // The document reader's UUID form; the error names the form, never the text.
  if (auto id = config::parseUuid(text)) return *id;
  return vantrelo::Error{"user id: not a UUID (8-4-4-4-12 hexadecimal digits)"};
}

}  // namespace vantun::proxy

// Feeds arbitrary bytes to the document reader and, when a document reads, to the option checks.
// Neither may crash, hang or read out of bounds, and an error text must never carry a user id
// that the input held.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "engine/config/check_options.h"
#include "engine/engine.h"

namespace {

bool isHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool containsUuidShape(std::string_view text) {
  for (size_t start = 0; start + 36 <= text.size(); ++start) {
    bool match = true;
    for (size_t i = 0; i < 36 && match; ++i) {
      const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
      match = dash ? text[start + i] == '-' : isHex(text[start + i]);
    }
    if (match) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view document(reinterpret_cast<const char*>(data), size);
  auto options = vantun::readOptions(document);
  if (!options) {
    if (containsUuidShape(options.error().text)) std::abort();
    return 0;
  }
  if (auto error = vantun::checkOptions(options.value())) {
    if (containsUuidShape(error->text)) std::abort();
  }
  return 0;
}

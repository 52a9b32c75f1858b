// Second pass of the document reader: JSON text (comments already removed) into a value tree.
#pragma once

#include <string_view>

#include "base/result.h"
#include "engine/config/json_tree.h"

namespace vantun::config {

// Deepest nesting of lists and objects accepted; the document needs five levels.
inline constexpr int kMaxNesting = 32;

// Parses one JSON value filling the whole text (whitespace around it allowed). Strict JSON
// (RFC 8259) except that one comma may stand directly before a closing bracket or brace; the
// value records it (JsonValue::trailing_comma) and the decoder decides. Strings must be valid
// UTF-8. Errors name the line and column and never quote a string's contents.
vantrelo::Result<JsonValue> parseJson(std::string_view text);

}  // namespace vantun::config

// A look at JSON text before any parser sees it: how deep do its arrays and objects nest?
// Outside input is read only when this answers within its bound, so that nothing recursive (a
// copy, a comparison, a dump) ever meets a value nested deeper than the bound. A single pass
// with no stack of its own; strings and their escapes are skipped, so brackets inside them do
// not count. Malformed text is left for the parser to refuse.
#pragma once

#include <cstddef>
#include <string_view>

namespace vantrelo {

inline bool jsonNestingWithin(std::string_view text, size_t maxDepth) {
  size_t depth = 0;
  bool inString = false;
  bool escaped = false;
  for (const char c : text) {
    if (inString) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        inString = true;
        break;
      case '[':
      case '{':
        if (++depth > maxDepth) return false;
        break;
      case ']':
      case '}':
        if (depth > 0) --depth;
        break;
      default:
        break;
    }
  }
  return true;
}

}  // namespace vantrelo

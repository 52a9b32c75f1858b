#include "engine/config/strip_comments.h"

#include "engine/config/error_text.h"

namespace vantun::config {

vantrelo::Result<std::string> stripComments(std::string_view text) {
  std::string out(text);
  size_t i = 0;
  while (i < out.size()) {
    const char c = out[i];
    if (c == '"' || c == '\'') {
      // Quoted text, kept as it is; an unclosed quote runs to the end (the parser reports it).
      ++i;
      while (i < out.size() && out[i] != c) i += out[i] == '\\' ? 2 : 1;
      ++i;
    } else if (c == '#' || (c == '/' && i + 1 < out.size() && out[i + 1] == '/')) {
      while (i < out.size() && out[i] != '\n') out[i++] = ' ';
    } else if (c == '/' && i + 1 < out.size() && out[i + 1] == '*') {
      const size_t end = out.find("*/", i + 2);
      if (end == std::string::npos) {
        return vantrelo::Error{positionText(text, i) + ": comment is never closed"};
      }
      for (; i < end + 2; ++i) {
        if (out[i] != '\n') out[i] = ' ';
      }
    } else {
      ++i;
    }
  }
  return out;
}

}  // namespace vantun::config

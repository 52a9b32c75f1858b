/*
 * Assembles each line in memory, newline included, then passes it to one fwrite and flushes.
 */
#include "app/session/trace.h"

#include <cstdio>
#include <string>

namespace vantrelo::session {
namespace {

void writeWhole(std::FILE* stream, const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stream);
  std::fflush(stream);
}

}  // namespace

void traceLine(std::initializer_list<std::string_view> parts) {
  std::string line;
  // A flag rather than a test for an empty line: {"", "a"} must still give " a".
  bool first = true;
  for (auto part : parts) {
    if (!first) line += ' ';
    line += part;
    first = false;
  }
  line += '\n';
  writeWhole(stdout, line);
}

void traceErrorLine(std::string_view text) {
  std::string line(text);
  line += '\n';
  writeWhole(stderr, line);
}

}  // namespace vantrelo::session

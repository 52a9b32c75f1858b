// How values and keys of a document appear in error texts: escaped, cut when long, and with
// anything shaped like a user id masked, so that no credential reaches a log line through an
// error, whatever key it was written under.
#pragma once

#include <string>
#include <string_view>

namespace vantun::config {

// The text between double quotes, e.g. "x" for x.
std::string quoted(std::string_view text);

// The text without quotes (for keys inside a path).
std::string escaped(std::string_view text);

// `path` followed by `.key`, or `key` alone at the top level.
std::string childPath(std::string_view path, std::string_view key);

// `path` followed by `[index]`.
std::string itemPath(std::string_view path, size_t index);

// "line L, column C" of the byte at `offset` in `text` (both counted from 1).
std::string positionText(std::string_view text, size_t offset);

}  // namespace vantun::config

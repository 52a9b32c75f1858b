// The page files compiled into the program where the system has no resource bundle of its own
// (Windows): a table that the build generates from the built page (cmake/PageBundle.cmake).
#pragma once

#include <optional>
#include <span>
#include <string_view>

namespace vantrelo::shell {

struct BundledFile {
  std::string_view path;  // relative to the page root: "index.html", "assets/index-3f2a.js"
  std::string_view bytes;
};

// The program's table; defined by the generated source.
std::span<const BundledFile> bundledPageFiles();

// The bytes of `path` in `files`; nullopt when it is not there.
std::optional<std::string_view> findBundledFile(std::span<const BundledFile> files,
                                                std::string_view path);

}  // namespace vantrelo::shell

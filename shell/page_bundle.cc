#include "shell/page_bundle.h"

namespace vantrelo::shell {

std::optional<std::string_view> findBundledFile(std::span<const BundledFile> files,
                                                std::string_view path) {
  // A page has a handful of files: a scan is all it takes.
  for (const auto& file : files) {
    if (file.path == path) return file.bytes;
  }
  return std::nullopt;
}

}  // namespace vantrelo::shell

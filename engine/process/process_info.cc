/*
 * Derives a process's display name from text alone, reading nothing from the system, so the caller
 * supplies both the path and the command line.
 */
#include "engine/process/process_info.h"

#include <array>

namespace vantun {

namespace {

std::string_view fileName(std::string_view path) {
  size_t cut = path.find_last_of("/\\");
  // Without a separator the whole text is the name; a path that ends in one gives an empty name.
  // Both slashes count, so "C:\Games\a.exe" gives "a.exe".
  return cut == std::string_view::npos ? path : path.substr(cut + 1);
}

bool isWineLoader(std::string_view name) {
  constexpr std::array<std::string_view, 5> kLoaders = {"wine", "wine64", "wine-preloader",
                                                        "wine64-preloader", "wine-pthread"};
  for (auto loader : kLoaders) {
    if (name == loader) return true;
  }
  return false;
}

}  // namespace

std::string processNameFrom(std::string_view executablePath, std::string_view commandLine) {
  std::string_view name = fileName(executablePath);
  if (isWineLoader(name)) {
    std::string_view first = commandLine.substr(0, commandLine.find('\0'));
    std::string_view windowsName = fileName(first);
    // An empty command line leaves the loader's own name.
    if (!windowsName.empty()) return std::string(windowsName);
  }
  return std::string(name);
}

}  // namespace vantun

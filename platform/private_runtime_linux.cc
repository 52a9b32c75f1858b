/*
 * Claims a directory name that carries this process's id, then uses that id in other names to tell
 * which directories have lost their process. The path lives in one static string: while it is
 * empty each call tries /run, then /tmp, and a success stores it, sweeps the same base and
 * registers the removal at exit.
 */
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/private_runtime.h"

namespace vantrelo::platform {
namespace {

constexpr std::string_view kPrefix = "vantrelo-";

std::string& madePath() {
  static std::string path;
  return path;
}

void removeMade() {
  std::error_code ignored;
  std::filesystem::remove_all(madePath(), ignored);  // follows no link: only what is inside
}

// Removes the directories of processes that are gone ("vantrelo-<pid>-XXXXXX" in `base`).
void removeLeftOvers(const std::string& base) {
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(base, error)) {
    const std::string name = entry.path().filename().string();
    if (!name.starts_with(kPrefix)) continue;
    const std::string_view rest = std::string_view(name).substr(kPrefix.size());
    pid_t pid = 0;
    const auto [end, parsed] = std::from_chars(rest.data(), rest.data() + rest.size(), pid);
    // "vantrelo-812-Ab3xYz" parses to 812 and stops at '-'. The end test must precede reading
    // `*end`.
    if (parsed != std::errc() || end == rest.data() + rest.size() || *end != '-' || pid <= 0) {
      continue;
    }
    // Signal 0 only probes. EPERM means the process lives under another user, so only ESRCH counts
    // as gone.
    if (::kill(pid, 0) == 0 || errno != ESRCH) continue;
    std::error_code ignored;
    if (entry.is_directory(ignored) && !entry.is_symlink(ignored)) {
      std::filesystem::remove_all(entry.path(), ignored);
    }
  }
}

}  // namespace

std::string privateRuntimeDirectory() {
  if (!madePath().empty()) return madePath();
  for (const char* base : {"/run", "/tmp"}) {
    std::string pattern =
        std::string(base) + "/" + std::string(kPrefix) + std::to_string(::getpid()) + "-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) continue;  // 0700, made by this call alone
    removeLeftOvers(base);
    madePath() = pattern;
    // Registered after the static string was built, so the handler runs before that string is
    // destroyed.
    std::atexit(removeMade);
    return pattern;
  }
  return {};
}

}  // namespace vantrelo::platform

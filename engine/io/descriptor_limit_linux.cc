#include <sys/resource.h>

#include <fstream>

#include "engine/io/descriptor_limit.h"

namespace vantun {

namespace {

// The most descriptors the system gives any process; a process with the right to do so may
// raise its hard limit that far.
std::optional<rlim_t> systemMaximum() {
  std::ifstream file("/proc/sys/fs/nr_open");
  unsigned long long value = 0;
  if (!(file >> value) || value == 0) return std::nullopt;
  return static_cast<rlim_t>(value);
}

}  // namespace

std::optional<uint64_t> raiseDescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return std::nullopt;
  const rlim_t before = limit.rlim_cur;
  // Past the hard limit only where the system allows it (root); otherwise up to the hard limit.
  if (auto most = systemMaximum(); most && *most > limit.rlim_max) {
    rlimit wider{*most, *most};
    if (::setrlimit(RLIMIT_NOFILE, &wider) == 0) return wider.rlim_cur;
  }
  if (limit.rlim_cur >= limit.rlim_max) return std::nullopt;
  limit.rlim_cur = limit.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == before) return std::nullopt;
  return limit.rlim_cur;
}

std::optional<uint64_t> descriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
    return std::nullopt;
  }
  return limit.rlim_cur;
}

}  // namespace vantun

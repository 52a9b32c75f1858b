// The process that owns a connection on this machine.
#pragma once

#include <string>
#include <string_view>

namespace vantun {

enum class Network { tcp, udp };

inline std::string_view networkName(Network network) {
  return network == Network::tcp ? "tcp" : "udp";
}

struct ProcessInfo {
  int pid = 0;
  unsigned uid = 0;
  std::string path;  // the executable as the system names it
  std::string name;  // the executable's file name, as process_name rules match it
};

// The name rules match: the file name of `executablePath`; for a Windows program run by the
// Wine loader, the file name of the Windows path that starts `commandLine` (arguments separated
// by NUL, as /proc/<pid>/cmdline holds them).
std::string processNameFrom(std::string_view executablePath, std::string_view commandLine);

}  // namespace vantun

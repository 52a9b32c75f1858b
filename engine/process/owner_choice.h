// Which of the processes holding a socket counts as its owner. A socket has several holders
// when it was inherited across fork or passed to another process; under Wine the Wine server
// holds a copy of every Windows program's socket, and usually has the lower process id.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace vantun {

// True for a name that some rule could match; asked from the lookup's own thread.
using NameFilter = std::function<bool(std::string_view name)>;

struct SocketHolder {
  int pid = 0;
  uint64_t startTime = 0;  // in clock ticks since boot: larger is newer
  std::string name;        // as process_name rules match it
};

bool isWineServer(std::string_view name);

// The index of the owner among `holders`: not the Wine server if any other holds the socket;
// among the rest one whose name `wanted` accepts, if any; among those the newest. nullopt when
// `holders` is empty.
std::optional<size_t> chooseOwner(std::span<const SocketHolder> holders, const NameFilter& wanted);

}  // namespace vantun

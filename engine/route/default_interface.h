// Finds the system's default physical interface (the one its default route leaves through) and
// follows changes of the path through it while the engine runs: another interface, or an address
// of that interface gone.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include <asio/io_context.hpp>

#include "base/result.h"

namespace vantun {

class Logger;

struct NetworkInterface {
  int index = 0;  // 0: none
  std::string name;
  bool operator==(const NetworkInterface&) const = default;
};

class DefaultInterfaceMonitor {
 public:
  using Listener = std::function<void(const NetworkInterface&)>;

  // Looks the interface up now (calling `listener` once with the result, even when none is
  // found), then watches on `io` and calls `listener` again on each change of the path: another
  // interface, or an address removed from it or replaced (the same interface may come again). The
  // engine's own device, `ownIndex`, is never chosen. Only the first look is logged here.
  static vantrelo::Result<std::unique_ptr<DefaultInterfaceMonitor>> start(asio::io_context& io,
                                                                          int ownIndex,
                                                                          Logger& logger,
                                                                          Listener listener);

  // Stops watching. Call on the io thread, or after it has ended.
  virtual ~DefaultInterfaceMonitor() = default;
};

}  // namespace vantun

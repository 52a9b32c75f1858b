// Finds the system's default physical interface (the one its default route leaves through) and
// follows changes of it while the engine runs.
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
  // found), then watches for changes on `io` and calls `listener` on each change. The engine's
  // own device, `ownIndex`, is never chosen.
  static vantrelo::Result<std::unique_ptr<DefaultInterfaceMonitor>> start(asio::io_context& io,
                                                                          int ownIndex,
                                                                          Logger& logger,
                                                                          Listener listener);

  // Stops watching. Call on the io thread, or after it has ended.
  virtual ~DefaultInterfaceMonitor() = default;
};

}  // namespace vantun

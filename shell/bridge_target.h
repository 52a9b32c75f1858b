// What a shell backend needs from the bound object, free of any web view type. The real program
// adapts App and the bridge dispatcher to it (shell.cc); tests bind small objects of their own.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "app/shell_ops.h"

namespace vantrelo::shell {

class BridgeTarget {
 public:
  virtual ~BridgeTarget() = default;

  // Full names of the exposed methods, e.g. "App.GetServerList".
  virtual std::vector<std::string> methodNames() const = 0;

  // Handles one call message ({"id":..,"method":..,"args":[..]}) on a task of its own and
  // calls `reply` exactly once, from that task, with the reply message ({"id":..,"result":..} or
  // {"id":..,"error":".."}). Returns at once.
  virtual void call(std::string_view message, std::function<void(std::string reply)> reply) = 0;

  // The start-up hook; the shell calls it once, on a task of its own, after the window exists.
  virtual void startup(ShellOps* ops) = 0;
};

}  // namespace vantrelo::shell

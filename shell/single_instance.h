// One running instance per lock id. The first process takes the lock and listens; a later one
// that finds the lock taken forwards its launch (arguments and working directory) to the first
// and should end; when the lock is taken but nobody answers, the lock is held by a process of
// another user (root excepted), or the lock cannot be made, the process goes on as an
// independent instance. The first instance reads launches only from its own user or root.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace vantrelo::shell {

struct ForwardedLaunch {
  std::vector<std::string> arguments;  // program name excluded
  std::string workingDirectory;
};

// The message a later launch sends: one JSON object {"args":[..],"cwd":".."}. Never fails:
// bytes that are not UTF-8 are sent as U+FFFD.
std::string encodeLaunch(const ForwardedLaunch& launch);
Result<ForwardedLaunch> decodeLaunch(std::string_view text);

class SingleInstance {
 public:
  enum class Role { first, forwarded, independent };

  // Takes the lock named after `lockId`, or forwards `launch` to the instance that holds it.
  // The first instance listens until this object is destroyed and ignores what it receives.
  static std::unique_ptr<SingleInstance> acquire(std::string_view lockId,
                                                 const ForwardedLaunch& launch);

  virtual ~SingleInstance() = default;
  virtual Role role() const = 0;
};

}  // namespace vantrelo::shell

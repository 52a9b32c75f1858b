// The tunnel helper's one engine instance and the requests that drive it. Requests the state does
// not allow (a second Create, a Start without an instance) are answered with Failed and change
// nothing.
#pragma once

#include <memory>

#include "engine/engine.h"
#include "privileged/helper_protocol.h"

namespace vantrelo::helper {

inline constexpr std::string_view kInstanceExists =
    "an engine instance exists already; stop it first";
inline constexpr std::string_view kNoInstance = "no engine instance; create one first";
inline constexpr std::string_view kAlreadyStarted = "the engine instance runs already";

class EngineOwner {
 public:
  EngineOwner() = default;
  ~EngineOwner();
  EngineOwner(const EngineOwner&) = delete;
  EngineOwner& operator=(const EngineOwner&) = delete;

  // The reply to `request`: Done, or Failed with the engine's error text or one of the fixed
  // texts above.
  Reply handle(const Request& request);

  // Closes the instance, if any: its routes, rules and device are gone when this returns.
  Status close();

 private:
  Reply create(std::size_t variant);
  Reply start();

  std::shared_ptr<vantun::Context> context_;
  std::unique_ptr<vantun::Instance> instance_;
  bool started_ = false;
};

}  // namespace vantrelo::helper

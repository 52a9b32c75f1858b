// The engine instance: what start() brings up, in this order: the device, the event loop with the
// outbounds, router and dispatcher, the packet layer, then (auto_route) the system's routes.
// close() first ends every connection while the device still carries the resets to the
// applications, then takes the rest down in the reverse order. A device that fails for good ends
// the instance: it logs why, cancels its context (which the owner watches) and closes.
#pragma once

#include <memory>

#include "engine/engine.h"

namespace vantun {

class EngineInstance final : public Instance {
 public:
  EngineInstance(Options options, std::shared_ptr<Context> context);
  ~EngineInstance() override;

  vantrelo::Status start() override;
  vantrelo::Status close() override;

  // What this engine needs of the options beyond their own checks.
  static vantrelo::Status checkSupported(const Options& options);

 private:
  struct Core;
  std::shared_ptr<Core> core_;
};

}  // namespace vantun

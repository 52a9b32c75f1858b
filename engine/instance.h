// The engine instance: what start() brings up, in this order, and close() takes down in the
// reverse order: the device, the event loop with the outbounds, router and dispatcher, the
// packet layer, then (auto_route) the system's routes.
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

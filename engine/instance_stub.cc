// Placeholder until the engine's lifecycle lands.
#include "engine/engine.h"

namespace vantun {

vantrelo::Result<std::unique_ptr<Instance>> createInstance(Options, std::shared_ptr<Context>) {
  return vantrelo::Error{"engine not built yet"};
}

}  // namespace vantun

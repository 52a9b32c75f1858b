// Placeholder until the engine lands: refuses every document.
#include "engine/engine.h"

namespace vantun {

vantrelo::Result<Options> readOptions(std::string_view) {
  return vantrelo::Error{"engine not built yet"};
}

vantrelo::Result<std::unique_ptr<Instance>> createInstance(Options, std::shared_ptr<Context>) {
  return vantrelo::Error{"engine not built yet"};
}

}  // namespace vantun

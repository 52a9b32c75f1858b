// createInstance for a build whose platform has no engine runtime yet: documents are still read
// and checked (engine/config), but no instance can be made.
#include "engine/engine.h"

namespace vantun {

vantrelo::Result<std::unique_ptr<Instance>> createInstance(Options, std::shared_ptr<Context>) {
  return vantrelo::Error{std::string(kProductName) + ": not built for this system"};
}

}  // namespace vantun

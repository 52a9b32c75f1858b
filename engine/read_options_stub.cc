// Placeholder until the document reader lands.
#include "engine/engine.h"

namespace vantun {

vantrelo::Result<Options> readOptions(std::string_view) {
  return vantrelo::Error{"document reader not built yet"};
}

}  // namespace vantun

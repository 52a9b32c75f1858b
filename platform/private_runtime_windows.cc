/*
 * Gives callers an empty path and creates nothing on disk.
 */
#include "platform/private_runtime.h"

namespace vantrelo::platform {

std::string privateRuntimeDirectory() { return {}; }

}  // namespace vantrelo::platform

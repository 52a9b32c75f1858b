/*
 * Lowers the calling thread to just below normal within its process's priority class; a refusal
 * comes back as an error.
 */
#include <windows.h>

#include <string>

#include "engine/io/thread_priority.h"

namespace vantun {

vantrelo::Status yieldToDatagrams() {
  if (!::SetThreadPriority(::GetCurrentThread(), THREAD_PRIORITY_BELOW_NORMAL))
    return vantrelo::Error{"thread priority: error " + std::to_string(::GetLastError())};
  return vantrelo::ok();
}

}  // namespace vantun

// How the system schedules the engine's threads against each other. A thread that moves a bulk
// transfer's bytes is always ready to run; the threads that carry datagrams sleep between them
// and should run at once when one arrives, also while a download keeps every core busy.
#pragma once

#include "base/result.h"

namespace vantun {

// Lowers the calling thread's priority below the engine's other threads. A system that refuses
// leaves it as it was.
vantrelo::Status yieldToDatagrams();

}  // namespace vantun

#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>

#include "engine/io/thread_priority.h"
#include "engine/netlink/netlink_linux.h"

namespace vantun {

namespace {

// A nice value, per thread on Linux. A datagram's threads then win the core when they wake;
// giving them a negative value or a short time slice instead measured no better.
constexpr int kBulkNice = 10;

}  // namespace

vantrelo::Status yieldToDatagrams() {
  if (::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), kBulkNice) != 0)
    return netlink::systemError("thread priority", errno);
  return vantrelo::ok();
}

}  // namespace vantun

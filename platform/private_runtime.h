// A runtime directory of this process's own, for what libraries would otherwise put into the
// caller's XDG_RUNTIME_DIR.
#pragma once

#include <string>

namespace vantrelo::platform {

// Made on the first call, the same path after; empty when none can be made.
// Linux: /run/vantrelo-<pid>-XXXXXX (else under /tmp), mode 0700, made by this process alone
// and removed at exit; those left behind by processes that have ended (killed ones) are removed
// when the next is made.
// Windows: always empty (nothing there uses one).
std::string privateRuntimeDirectory();

}  // namespace vantrelo::platform

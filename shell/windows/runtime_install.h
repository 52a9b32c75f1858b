// Installing the WebView2 runtime for the start-up offer (shell/runtime_offer.h): Microsoft's
// Evergreen bootstrapper, fetched from its documented address, run silently and waited for.
#pragma once

#include "base/result.h"

namespace vantrelo::shell::win {

// Blocks until the bootstrapper has ended (it downloads and installs the runtime for the whole
// machine, since the program runs elevated). An error when the fetch fails, the file is not a
// validly signed program, or the bootstrapper fails or runs past its time.
Status installRuntime();

}  // namespace vantrelo::shell::win

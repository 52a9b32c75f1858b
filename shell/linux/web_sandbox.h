// WebKit's own process sandbox (bubblewrap) for the web processes that run the page.
#pragma once

#include <webkit2/webkit2.h>

namespace vantrelo::shell::gtk {

// Turns the sandbox on for `context` when bubblewrap is installed and can make its namespaces
// here; otherwise logs why it is off and leaves the page running without it. Call before the
// context starts any web process.
void enableWebSandbox(WebKitWebContext* context);

}  // namespace vantrelo::shell::gtk

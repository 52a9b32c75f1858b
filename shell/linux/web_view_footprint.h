// The web view holds one small page for the life of the program; these settings keep WebKit's
// processes sized for that. What was measured and tried: docs/program-memory.md.
#pragma once

#include <webkit2/webkit2.h>

namespace vantrelo::shell::gtk {

// Before gtk_init and before WebKit starts a process (its processes inherit the environment).
// A value already in the environment is kept, so another can be tried without a rebuild.
void applySmallPageEnvironment();

void applySmallPageSettings(WebKitWebView* view);

}  // namespace vantrelo::shell::gtk

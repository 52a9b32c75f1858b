// The web view holds one small page for the life of the program; these settings keep WebKit's
// processes sized for that. What was measured and tried: docs/program-memory.md.
#pragma once

#include <webkit2/webkit2.h>

namespace vantrelo::shell::gtk {

void applySmallPageSettings(WebKitWebView* view);

}  // namespace vantrelo::shell::gtk

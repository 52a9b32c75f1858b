// The web view holds one small page for the life of the program: no history, no media, no 3D,
// nothing worth caching. These settings keep WebKit's processes sized for that.
#pragma once

#include <webkit2/webkit2.h>

namespace vantrelo::shell::gtk {

// A web context for the one page, over the given data manager. Call before any web view or
// data manager starts its processes: the network process takes its limits when it starts.
WebKitWebContext* newSmallPageContext(WebKitWebsiteDataManager* data);

// What the view needs off for a static page: GPU compositing, WebGL, media, the page cache.
void applySmallPageSettings(WebKitWebView* view);

}  // namespace vantrelo::shell::gtk

#include "shell/linux/web_view_footprint.h"

namespace vantrelo::shell::gtk {

void applySmallPageSettings(WebKitWebView* view) {
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  // Drawn by the CPU into the window: GPU compositing of this page costs the web process a GL
  // context and its buffers (about 100 MB under a software renderer) and draws the same.
  webkit_settings_set_hardware_acceleration_policy(settings,
                                                   WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
}

}  // namespace vantrelo::shell::gtk

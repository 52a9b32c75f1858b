#include "shell/linux/web_view_footprint.h"

#include <glib.h>

namespace vantrelo::shell::gtk {

void applySmallPageEnvironment() {
  // The page is drawn by the CPU (below), so nothing in this process needs GL. Yet GTK makes a
  // GL context when it opens the display, and WebKit opens an EGL display to choose its DMA-BUF
  // renderer and to find the GPU it names to the web process: each loads the GL driver (Mesa
  // and LLVM, about 30 MB here). Naming no device answers WebKit's last question without EGL.
  g_setenv("GDK_GL", "disable", FALSE);
  g_setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", FALSE);
  g_setenv("WEBKIT_WEB_RENDER_DEVICE_FILE", "/dev/null", FALSE);
  // The page runs little script, and the interpreter runs it as fast to the eye: without the
  // JIT the web process keeps no compiled code, its compiler threads or the code it touches
  // (about 8 MB).
  g_setenv("JSC_useJIT", "false", FALSE);
}

void applySmallPageSettings(WebKitWebView* view) {
  WebKitSettings* settings = webkit_web_view_get_settings(view);
  // Drawn by the CPU into the window: GPU compositing of this page costs the web process a GL
  // context and its buffers (about 100 MB under a software renderer) and draws the same.
  webkit_settings_set_hardware_acceleration_policy(settings,
                                                   WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
}

}  // namespace vantrelo::shell::gtk

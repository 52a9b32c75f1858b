#include "shell/linux/system_open.h"

namespace vantrelo::shell::gtk {

void openWithDefaultHandler(GtkWidget* widget, const std::string& address) {
  GdkAppLaunchContext* context = gdk_display_get_app_launch_context(gtk_widget_get_display(widget));
  GError* error = nullptr;
  if (!g_app_info_launch_default_for_uri(address.c_str(), G_APP_LAUNCH_CONTEXT(context), &error)) {
    g_clear_error(&error);
  }
  g_object_unref(context);
}

}  // namespace vantrelo::shell::gtk

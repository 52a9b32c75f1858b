// Hands an address to the desktop's default handler for it (normally the user's browser).
#pragma once

#include <gtk/gtk.h>

#include <string>

namespace vantrelo::shell::gtk {

// Failures are not reported: the page gets nothing back from an open-URL call.
void openWithDefaultHandler(GtkWidget* widget, const std::string& address);

}  // namespace vantrelo::shell::gtk

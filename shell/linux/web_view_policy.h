// What the web view may do: show only the shell's own origin (any other address is not loaded:
// the view holds a bridge to a privileged back end, so no outside page may run in it; one that a
// click of the user's started goes to the desktop's default handler, see system_open.h), open no
// new windows, show no context menu, and take no browser accelerator keys (reload, find, print,
// zoom, caret browsing, history). Pinch zoom stays.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace vantrelo::shell::gtk {

void applyWebViewPolicy(WebKitWebView* view);

// True for the keys a browser would act on itself; editing keys (copy, paste, select all,
// undo) are not among them.
bool isBrowserAccelerator(guint keyval, GdkModifierType state);

}  // namespace vantrelo::shell::gtk

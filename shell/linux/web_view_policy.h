// What the web view may do: show only the shell's own origin (any other address is handed to the
// desktop's default handler and not loaded: the view holds a bridge to a privileged back end, so
// no outside page may run in it), open no new windows, show no context menu, and take no browser
// accelerator keys (reload, find, print, zoom, caret browsing, history). Pinch zoom stays.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace vantrelo::shell::gtk {

void applyWebViewPolicy(WebKitWebView* view);

// True for the keys a browser would act on itself; editing keys (copy, paste, select all,
// undo) are not among them.
bool isBrowserAccelerator(guint keyval, GdkModifierType state);

}  // namespace vantrelo::shell::gtk

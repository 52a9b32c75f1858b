// The page's two scripts and their message channels. The bridge channel carries call messages
// to the bound object and its replies back; the runtime channel carries open-URL and window-drag
// requests. Messages arrive on the GTK main thread; a page call is handed to the bridge target,
// which answers from a task of its own, and the answer is returned to the page on the main
// thread, so a call that never returns blocks nothing else.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <memory>

#include "shell/bridge_target.h"
#include "shell/shell.h"

namespace vantrelo::shell::gtk {

// Adds the scripts (top frame of the shell's own origin only, at document start) and connects
// the channels. `target` is kept alive for as long as replies may still come.
void installPageScripts(WebKitUserContentManager* content, const ShellSettings& settings,
                        std::shared_ptr<BridgeTarget> target, GtkWindow* window);

}  // namespace vantrelo::shell::gtk

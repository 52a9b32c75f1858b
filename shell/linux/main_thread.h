// Running work on the GTK main thread from any thread. GTK and WebKit objects are touched only
// there; worker tasks (page calls, the start-up hook) hand their results over with this.
#pragma once

#include <glib.h>

#include <functional>
#include <utility>

namespace vantrelo::shell::gtk {

// Runs `task` on the thread that owns the default main context: at once when called there,
// otherwise from the main loop's next iteration. A task queued after the loop has ended is
// never run.
inline void onMainThread(std::function<void()> task) {
  auto* heap = new std::function<void()>(std::move(task));
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      heap, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

}  // namespace vantrelo::shell::gtk

// The runtime operations that App's start-up hook calls (centre, message dialog, quit), for the
// GTK window. They may be called from any thread: each is carried out on the GTK main thread.
// The object is shared with the start-up task, which may outlive the window.
#pragma once

#include <gtk/gtk.h>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "app/shell_ops.h"

namespace vantrelo::shell::gtk {

class GtkShellOps final : public ShellOps, public std::enable_shared_from_this<GtkShellOps> {
 public:
  explicit GtkShellOps(GtkWindow* window) : window_(window) {}

  void centerWindow() override;
  // Modal to the window, with the warning icon for type "warning", the title, the message and
  // one OK button. Blocks the caller until the dialog is dismissed or the window has gone.
  void showMessageDialog(const MessageDialog& dialog) override;
  void quit() override;

  // Called on the main thread once the window is gone: every operation is a no-op from then
  // on, and a caller waiting for a dialog is let go.
  void windowClosed();

 private:
  struct Waiter {
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;
    void finish();
  };

  // Queues `task` for the main thread unless the window has gone; false when it has.
  bool post(std::function<void()> task);

  GtkWindow* window_;  // main thread only; null once closed
  std::mutex mutex_;
  bool closed_ = false;
  std::vector<std::weak_ptr<Waiter>> waiters_;
};

// Centres `window` on the work area of its monitor.
void centerOnMonitor(GtkWindow* window);

}  // namespace vantrelo::shell::gtk

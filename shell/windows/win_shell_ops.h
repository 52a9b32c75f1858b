// The runtime operations that App's start-up hook calls (centre, message dialog, quit), for the
// Win32 window. Any thread; window changes are carried out on the UI thread. Shared with the
// start-up task, which may outlive the window.
#pragma once

#include <windows.h>

#include <memory>
#include <mutex>
#include <string>

#include "app/shell_ops.h"
#include "shell/windows/ui_queue.h"

namespace vantrelo::shell::win {

class WinShellOps final : public ShellOps {
 public:
  WinShellOps(HWND window, std::shared_ptr<UiQueue> queue)
      : window_(window), queue_(std::move(queue)) {}

  void centerWindow() override;
  // A system-modal message box, owned by the window while it is visible, with the icon of the
  // dialog's type and one OK button; blocks the caller until it is dismissed. Without the
  // window, nothing is shown.
  void showMessageDialog(const MessageDialog& dialog) override;
  void quit() override;

  // On the UI thread once the window is gone: every operation is a no-op from then on.
  void windowClosed();

 private:
  HWND window() const;

  mutable std::mutex mutex_;
  HWND window_;  // null once closed
  std::shared_ptr<UiQueue> queue_;
};

// MessageBoxW's style for a dialog of `type` ("warning", "error", "question", else information).
UINT messageBoxStyle(const std::string& type);

// Centres `window` on the work area of its monitor.
void centerOnMonitor(HWND window);

}  // namespace vantrelo::shell::win

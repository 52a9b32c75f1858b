/*
 * Carries out centring, dialogs and quitting for a window that may close in the meantime. Each
 * operation first copies the handle through window() and does nothing if windowClosed() has
 * cleared it. Centring and quitting are handed to the UI thread by queue or posted message, while
 * the dialog blocks the calling thread.
 */
#include "shell/windows/win_shell_ops.h"

#include "shell/windows/wide_text.h"

namespace vantrelo::shell::win {

void centerOnMonitor(HWND window) {
  RECT frame{};
  if (!::GetWindowRect(window, &frame)) return;
  MONITORINFO monitor{};
  monitor.cbSize = sizeof monitor;
  if (!::GetMonitorInfoW(::MonitorFromWindow(window, MONITOR_DEFAULTTONEAREST), &monitor)) return;
  const RECT& area = monitor.rcWork;
  const int width = frame.right - frame.left;
  const int height = frame.bottom - frame.top;
  // With a work area from 0 to 1920 and a window 800 wide, x is 0 + (1920 - 0 - 800) / 2 = 560.
  const int x = area.left + (area.right - area.left - width) / 2;
  const int y = area.top + (area.bottom - area.top - height) / 2;
  ::SetWindowPos(window, nullptr, x, y, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
}

UINT messageBoxStyle(const std::string& type) {
  UINT icon = MB_ICONINFORMATION;
  if (type == "warning") icon = MB_ICONWARNING;
  if (type == "error") icon = MB_ICONERROR;
  if (type == "question") icon = MB_ICONQUESTION;
  return MB_OK | icon | MB_SYSTEMMODAL | MB_SETFOREGROUND;
}

HWND WinShellOps::window() const {
  // Held just for the copy, so an open message box doesn't keep windowClosed() waiting.
  std::lock_guard lock(mutex_);
  return window_;
}

void WinShellOps::centerWindow() {
  HWND target = window();
  if (target == nullptr) return;
  // Captures the handle and not `this`, so the task needs nothing from the object.
  queue_->post([target] { centerOnMonitor(target); });
}

void WinShellOps::showMessageDialog(const MessageDialog& dialog) {
  HWND owner = window();
  if (owner == nullptr) return;
  // Runs its own message loop on this task. System-modal: it stays above every window until
  // answered (the version warning ends the program); owned by the window while that shows.
  ::MessageBoxW(::IsWindowVisible(owner) ? owner : nullptr, toWide(dialog.message).c_str(),
                toWide(dialog.title).c_str(), messageBoxStyle(dialog.type));
}

void WinShellOps::quit() {
  HWND target = window();
  if (target == nullptr) return;
  ::PostMessageW(target, WM_CLOSE, 0, 0);
}

void WinShellOps::windowClosed() {
  std::lock_guard lock(mutex_);
  window_ = nullptr;
}

}  // namespace vantrelo::shell::win

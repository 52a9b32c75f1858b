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
  const int x = area.left + (area.right - area.left - width) / 2;
  const int y = area.top + (area.bottom - area.top - height) / 2;
  ::SetWindowPos(window, nullptr, x, y, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
}

HWND WinShellOps::window() const {
  std::lock_guard lock(mutex_);
  return window_;
}

void WinShellOps::centerWindow() {
  HWND target = window();
  if (target == nullptr) return;
  queue_->post([target] { centerOnMonitor(target); });
}

void WinShellOps::showMessageDialog(const MessageDialog& dialog) {
  HWND owner = window();
  if (owner == nullptr) return;
  UINT icon = MB_ICONINFORMATION;
  if (dialog.type == "warning") icon = MB_ICONWARNING;
  if (dialog.type == "error") icon = MB_ICONERROR;
  if (dialog.type == "question") icon = MB_ICONQUESTION;
  // Runs its own message loop on this task; the owner window is disabled meanwhile.
  ::MessageBoxW(owner, toWide(dialog.message).c_str(), toWide(dialog.title).c_str(),
                MB_OK | icon | MB_SETFOREGROUND);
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

// Work for the UI thread from any thread. Win32 windows and the web view are touched only on the
// thread that made them; page-call replies and runtime operations come from worker tasks and
// hand their work over with post(), which wakes the message loop with kRunTasks.
#pragma once

#include <windows.h>

#include <deque>
#include <functional>
#include <mutex>

namespace vantrelo::shell::win {

inline constexpr UINT kRunTasks = WM_APP + 1;

class UiQueue {
 public:
  explicit UiQueue(HWND window) : window_(window) {}

  // False once the window has gone: the task is dropped.
  bool post(std::function<void()> task) {
    {
      std::lock_guard lock(mutex_);
      if (window_ == nullptr) return false;
      tasks_.push_back(std::move(task));
    }
    ::PostMessageW(window_, kRunTasks, 0, 0);
    return true;
  }

  // On the UI thread, for kRunTasks.
  void run() {
    for (;;) {
      std::function<void()> task;
      {
        std::lock_guard lock(mutex_);
        if (window_ == nullptr || tasks_.empty()) return;
        task = std::move(tasks_.front());
        tasks_.pop_front();
      }
      task();
    }
  }

  // On the UI thread when the window goes: nothing queued or posted later runs.
  void close() {
    std::lock_guard lock(mutex_);
    window_ = nullptr;
    tasks_.clear();
  }

 private:
  std::mutex mutex_;
  HWND window_;
  std::deque<std::function<void()>> tasks_;
};

}  // namespace vantrelo::shell::win

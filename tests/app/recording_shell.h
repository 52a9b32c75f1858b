// Shell operations that are only written down, for tests of start-up and validation.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "app/shell_ops.h"

namespace vantrelo::testing {

class RecordingShell : public ShellOps {
 public:
  void centerWindow() override { record("center"); }
  void showMessageDialog(const MessageDialog& dialog) override {
    // The lock is taken here and not through record(), which would lock the same non-recursive
    // mutex a second time. Holding it over both appends keeps the two lists in step.
    std::lock_guard lock(mutex_);
    dialogs_.push_back(dialog);
    events_.push_back("dialog");
  }
  void quit() override { record("quit"); }

  std::vector<std::string> events() const {
    // Readers get a copy made under the lock, so later calls cannot change what a test is
    // comparing.
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::vector<MessageDialog> dialogs() const {
    std::lock_guard lock(mutex_);
    return dialogs_;
  }

 private:
  void record(std::string event) {
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(event));
  }

  mutable std::mutex mutex_;
  std::vector<std::string> events_;
  std::vector<MessageDialog> dialogs_;
};

}  // namespace vantrelo::testing

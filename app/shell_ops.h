// The shell's runtime operations that the back end may call. The shell implements them; the
// pointer to an implementation is the shell's context handle (`ctx` of App).
#pragma once

#include <string>
#include <vector>

namespace vantrelo {

struct MessageDialog {
  std::string type;  // "warning", "info", "error", "question"
  std::string title;
  std::string message;
  std::vector<std::string> buttons;
  std::string defaultButton;
  std::string cancelButton;
};

class ShellOps {
 public:
  virtual ~ShellOps() = default;
  virtual void centerWindow() = 0;
  // Blocks the calling task until the user dismisses the dialog; the window keeps running.
  virtual void showMessageDialog(const MessageDialog& dialog) = 0;
  // Asks the shell to close its window and end its run; returns at once.
  virtual void quit() = 0;
};

}  // namespace vantrelo

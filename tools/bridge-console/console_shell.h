// The shell operations of the bridge console: each one is written to standard output as a line,
// {"shell":"center"}, {"shell":"dialog",...} (dismissed at once) or {"shell":"quit"}.
#pragma once

#include "app/shell_ops.h"
#include "tools/bridge-console/line_writer.h"

namespace bridge_console {

class ConsoleShell : public vantrelo::ShellOps {
 public:
  explicit ConsoleShell(LineWriter& out) : out_(out) {}
  void centerWindow() override;
  void showMessageDialog(const vantrelo::MessageDialog& dialog) override;
  // Writes the line, flushes what is written and ends the process with status 0, as the
  // program does when its window closes.
  [[noreturn]] void quit() override;

 private:
  LineWriter& out_;
};

}  // namespace bridge_console

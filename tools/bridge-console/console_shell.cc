/*
 * Turns shell requests into JSON lines through the shared line writer, so a dialog is only
 * reported and its caller goes on without an answer.
 */
#include "tools/bridge-console/console_shell.h"

#include <cstdio>
#include <cstdlib>

namespace bridge_console {

using Json = nlohmann::ordered_json;

void ConsoleShell::centerWindow() { out_.write(Json{{"shell", "center"}}); }

void ConsoleShell::showMessageDialog(const vantrelo::MessageDialog& dialog) {
  out_.write(Json{{"shell", "dialog"},
                  {"type", dialog.type},
                  {"title", dialog.title},
                  {"message", dialog.message},
                  {"buttons", dialog.buttons}});
}

void ConsoleShell::quit() {
  out_.write(Json{{"shell", "quit"}});
  std::fflush(stdout);
  std::fflush(stderr);
  // _Exit runs no destructors or exit handlers and need not flush stdio, hence the two flushes
  // before it.
  std::_Exit(0);
}

}  // namespace bridge_console

// The program's entry: first the rights the tunnel needs (Windows: this process elevated,
// through the system's prompt; Linux: the root tunnel helper, through pkexec), then the one App
// and the desktop shell until the window closes. Every ordinary path ends with status 0.
#include <iostream>
#include <string>
#include <vector>

#include "app/app.h"
#include "main/program_settings.h"
#include "main/tunnel_rights.h"
#include "platform/library_search.h"
#include "platform/program_arguments.h"
#include "shell/shell.h"

int main(int argc, char** argv) {
  vantrelo::platform::restrictLibrarySearch();
  std::vector<std::string> arguments = vantrelo::platform::programArguments(argc, argv);

  if (const auto ended = vantrelo::acquireTunnelRights(arguments)) return *ended;

  // App lives for the process: page calls and the start-up hook may still be running when the
  // window closes and the process ends.
  static auto* const app = new vantrelo::App();
  if (const auto status =
          vantrelo::run(vantrelo::programShellSettings(std::move(arguments)), *app)) {
    std::cerr << "Error: " << status->text << std::endl;
    // The program is started from a desktop, without a console: the line above is for whoever
    // redirected it, the box for the player.
    vantrelo::showStartFailure("Vantrelo", "Vantrelo could not start.\n\n" + status->text);
  }
  return 0;
}

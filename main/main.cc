// The program's entry: without administrator rights, start again through the system's
// elevation prompt and end; with them, create the one App and run the desktop shell until the
// window closes. Every ordinary path ends with status 0.
#include <iostream>
#include <string>
#include <vector>

#include "app/app.h"
#include "main/program_settings.h"
#include "platform/elevation.h"
#include "platform/library_search.h"
#include "platform/program_arguments.h"
#include "shell/shell.h"

int main(int argc, char** argv) {
  vantrelo::platform::restrictLibrarySearch();
  std::vector<std::string> arguments = vantrelo::platform::programArguments(argc, argv);

  if (!vantrelo::platform::isElevated()) {
    if (const auto status =
            vantrelo::platform::relaunchElevated(vantrelo::parameterText(arguments))) {
      std::cout << status->text << std::endl;
    }
    return 0;
  }

  // The copy that pkexec started: its own arguments first (working directory, display), then
  // the user's.
  arguments = vantrelo::platform::adoptRelaunch(std::move(arguments));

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

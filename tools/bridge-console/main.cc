// bridge-console: a real App with the real service client, driven through the bridge from
// standard input instead of a page. A developer and test tool; not shipped.
//
// It runs the start-up hook as the shell does, on a task of its own, and writes
// {"startup":"done"} when the hook returns. Meanwhile it reads call messages, one JSON object a
// line ({"id":1,"method":"App.GetServerList","args":[]}), and writes each reply as one line
// ({"id":1,"result":...} or {"id":1,"error":"..."}). Shell operations are lines too (see
// console_shell.h). At the end of its input it waits for the start-up hook and the calls still
// running, then exits with status 0. Fatal validation failures end it as they end the program.
#include <cstdio>
#include <iostream>
#include <string>
#include <string_view>
#include <thread>

#include "app/app.h"
#include "app/bridge/dispatcher.h"
#include "tools/bridge-console/console_shell.h"
#include "tools/bridge-console/line_writer.h"
#include "tools/bridge-console/tunnel_rights.h"

namespace {

constexpr const char* kUsage =
    "usage: bridge-console [--service URL] [--tunnel-helper PATH]\n"
    "  --service URL        base address of the service API (default: the build settings' host, "
    "port 4961)\n"
    "  --tunnel-helper PATH  Linux: start this tunnel helper directly (the caller is root) and "
    "let\n"
    "                       SConnect use it\n";

bool isBlank(std::string_view line) {
  return line.find_first_not_of(" \t\r") == std::string_view::npos;
}

}  // namespace

int main(int argc, char** argv) {
  vantrelo::AppEnvironment environment = vantrelo::defaultEnvironment();
  for (int i = 1; i < argc; ++i) {
    std::string_view option = argv[i];
    if (option == "--service" && i + 1 < argc) {
      environment.serviceBaseUrl = argv[++i];
    } else if (option == "--tunnel-helper" && i + 1 < argc) {
      if (const auto status = bridge_console::useTunnelHelper(argv[++i])) {
        std::cerr << "bridge-console: " << status->text << std::endl;
        return 1;
      }
    } else {
      std::fputs(kUsage, option == "--help" ? stdout : stderr);
      return option == "--help" ? 0 : 2;
    }
  }

  bridge_console::LineWriter out;
  bridge_console::ConsoleShell shell(out);
  vantrelo::App app(std::move(environment));
  vantrelo::bridge::Dispatcher dispatcher(app);

  std::thread startup([&] {
    app.startup(&shell);
    out.write({{"startup", "done"}});
  });

  std::string line;
  while (std::getline(std::cin, line)) {
    if (isBlank(line)) continue;
    auto call = vantrelo::bridge::parseCall(line);
    if (!call) {
      out.write(vantrelo::bridge::rejectUnreadableCall(line, call.error()).toJson());
      continue;
    }
    dispatcher.dispatch(std::move(call.value()),
                        [&out](vantrelo::bridge::Reply reply) { out.write(reply.toJson()); });
  }
  startup.join();
  return 0;  // the dispatcher waits for the calls still running
}

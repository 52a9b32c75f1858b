// vantun: the tunnel engine as a command-line program.
//
//   vantun check FILE|-   reads a document; prints nothing (status 0) or what is wrong (status 1)
//   vantun run [--log-level LEVEL] FILE|-
//                         runs an engine with the document until a stop request (SIGINT,
//                         SIGTERM or SIGHUP; on Windows Ctrl+C or the console's end)
//                         (status 0); on a failure to start prints it, and when the engine ends
//                         by itself (its device failed) it has logged why (status 1). LEVEL
//                         ("debug", "info", …) replaces the document's log level, for diagnosis.
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>

#include "base/result.h"
#include "engine/engine.h"
#include "tools/vantun/stop_request.h"

namespace {

vantrelo::Result<std::string> readDocument(const std::string& path) {
  std::ostringstream text;
  if (path == "-") {
    text << std::cin.rdbuf();
    return text.str();
  }
  std::ifstream file(path, std::ios::binary);
  if (!file) return vantrelo::Error{"cannot open " + path};
  text << file.rdbuf();
  return text.str();
}

// Reads and checks the document, and makes an instance from it (which touches nothing yet).
vantrelo::Result<std::unique_ptr<vantun::Instance>> prepare(
    const std::string& path, std::shared_ptr<vantun::Context> context,
    const std::string& logLevel = {}) {
  auto document = readDocument(path);
  if (!document) return document.error();
  auto options = vantun::readOptions(*document);
  if (!options) return options.error();
  // Checked with the rest of the document: an unknown level is refused as log.level.
  if (!logLevel.empty()) options->log.level = logLevel;
  return vantun::createInstance(std::move(options.value()), std::move(context));
}

int fail(const vantrelo::Error& error) {
  std::fprintf(stderr, "%s\n", error.text.c_str());
  return 1;
}

int run(const std::string& path, const std::string& logLevel) {
  vantun::tool::prepareStopRequests();
  auto context = vantun::Context::make();
  auto instance = prepare(path, context, logLevel);
  if (!instance) return fail(instance.error());
  if (auto failed = (*instance)->start()) return fail(*failed);
  // The context ends by a stop request, or by the engine itself when its device fails.
  vantun::tool::StopRequests stop([&context] { context->cancel(); });
  while (!context->waitFor(std::chrono::hours(24))) {
  }
  (*instance)->close();
  const bool endedByItself = !stop.end();
  return endedByItself ? 1 : 0;
}

int usage() {
  std::fprintf(stderr,
               "usage: vantun check FILE|-\n       vantun run [--log-level LEVEL] FILE|-\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return usage();
  std::string_view command = argv[1];
  if (command == "check") {
    if (argc != 3) return usage();
    auto instance = prepare(argv[2], vantun::Context::make());
    return instance ? 0 : fail(instance.error());
  }
  if (command != "run") return usage();
  std::string logLevel;
  int next = 2;
  if (std::string_view(argv[next]) == "--log-level") {
    if (argc != 5) return usage();
    logLevel = argv[next + 1];
    next += 2;
  }
  if (argc != next + 1) return usage();
  return run(argv[next], logLevel);
}

// vantun: the tunnel engine as a command-line program.
//
//   vantun check FILE|-   reads a document; prints nothing (status 0) or what is wrong (status 1)
//   vantun run FILE|-     runs an engine with the document until SIGINT or SIGTERM (status 0);
//                         on a failure prints it (status 1)
#include <signal.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <string_view>

#include "base/result.h"
#include "engine/engine.h"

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
    const std::string& path, std::shared_ptr<vantun::Context> context) {
  auto document = readDocument(path);
  if (!document) return document.error();
  auto options = vantun::readOptions(*document);
  if (!options) return options.error();
  return vantun::createInstance(std::move(options.value()), std::move(context));
}

int fail(const vantrelo::Error& error) {
  std::fprintf(stderr, "%s\n", error.text.c_str());
  return 1;
}

int run(const std::string& path) {
  // Signals are taken by sigwait() below; block them before any engine thread exists, so that
  // every thread inherits the mask.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  auto context = vantun::Context::make();
  auto instance = prepare(path, context);
  if (!instance) return fail(instance.error());
  if (auto failed = (*instance)->start()) return fail(*failed);
  int received = 0;
  sigwait(&stopSignals, &received);
  context->cancel();
  (*instance)->close();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 || (std::string_view(argv[1]) != "check" && std::string_view(argv[1]) != "run")) {
    std::fprintf(stderr, "usage: vantun check FILE|-\n       vantun run FILE|-\n");
    return 2;
  }
  std::string path = argv[2];
  if (std::string_view(argv[1]) == "check") {
    auto instance = prepare(path, vantun::Context::make());
    return instance ? 0 : fail(instance.error());
  }
  return run(path);
}

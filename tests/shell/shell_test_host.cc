// The shell with a small bound object of its own and a test page, for the tests under Xvfb.
// The object's methods cover every way a call can settle; App.Report prints its argument as
// "report <text>" on standard output, which is how the page tells the test what it saw.
//
// Options: --dialog (the start-up hook shows the warning dialog, then quits), --quit (the hook
// quits at once). Other arguments are passed on as the launch's own, for forwarding.
#include <cstdio>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/backend.h"

namespace {

using nlohmann::json;
using vantrelo::shell::BridgeTarget;

void say(const std::string& line) {
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  std::cout << line << std::endl;
}

class TestTarget final : public BridgeTarget {
 public:
  explicit TestTarget(std::string startupMode) : startupMode_(std::move(startupMode)) {}

  std::vector<std::string> methodNames() const override {
    return {"App.Report", "App.Echo", "App.Fail", "App.EmptyError", "App.Nothing", "App.Never"};
  }

  void call(std::string_view message, std::function<void(std::string)> reply) override {
    std::thread([text = std::string(message), reply = std::move(reply)] {
      const json call = json::parse(text, nullptr, false);
      const json id = call.value("id", json());
      const std::string method = call.value("method", "");
      const json args = call.value("args", json::array());
      auto answer = [&](json result) { reply(json{{"id", id}, {"result", result}}.dump()); };
      auto refuse = [&](std::string error) { reply(json{{"id", id}, {"error", error}}.dump()); };
      if (method == "App.Report" && args.size() == 1 && args[0].is_string()) {
        say("report " + args[0].get<std::string>());
        answer(nullptr);
      } else if (method == "App.Echo") {
        if (args.size() != 1)
          return refuse("App.Echo: expects 1 argument, got " + std::to_string(args.size()));
        answer(args[0]);
      } else if (method == "App.Fail") {
        refuse("failed on purpose");
      } else if (method == "App.EmptyError") {
        refuse("");
      } else if (method == "App.Nothing") {
        answer(nullptr);
      } else if (method == "App.Never") {
        say("never called");
      } else {
        refuse("unknown method " + method);
      }
    }).detach();
  }

  void startup(vantrelo::ShellOps* ops) override {
    say("startup");
    ops->centerWindow();
    if (startupMode_ == "--dialog") {
      ops->showMessageDialog({"warning", "Version Validation", "Please update.", {"OK"}, "OK", ""});
      say("dialog dismissed");
      ops->quit();
    } else if (startupMode_ == "--quit") {
      ops->quit();
    }
  }

 private:
  std::string startupMode_;
};

}  // namespace

int main(int argc, char** argv) {
  std::string mode;
  std::vector<std::string> arguments;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--dialog" || arg == "--quit") {
      mode = arg;
    } else {
      arguments.push_back(arg);
    }
  }
  vantrelo::ShellSettings settings;
  settings.title = "Vantrelo";
  settings.width = 1350;
  settings.height = 760;
  settings.resizable = false;
  settings.background = {0, 0, 0, 0};
  settings.pageRoot = "/vantrelo/test-page";
  settings.iconRoot = "/vantrelo/icon";
  settings.dragMarkerProperty = "widows";
  settings.dragMarkerValue = "1";
  settings.instanceLockId = "0b7cf2d4-4b11-4d0e-9a55-5f1f3c0e7a21";
  settings.arguments = arguments;
  const auto status = vantrelo::shell::runBackend(settings, std::make_shared<TestTarget>(mode));
  if (status) {
    std::cerr << "Error: " << status->text << std::endl;
    return 0;
  }
  say("run returned");
  return 0;
}

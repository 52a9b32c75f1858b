// run(): binds App to the platform backend through the bridge dispatcher.
#include "shell/shell.h"

#include <memory>
#include <string>

#include "app/app.h"
#include "app/bridge/dispatcher.h"
#include "app/bridge/messages.h"
#include "shell/backend.h"

namespace vantrelo {
namespace {

class AppTarget final : public shell::BridgeTarget {
 public:
  explicit AppTarget(App& app) : app_(app), dispatcher_(app) {}

  std::vector<std::string> methodNames() const override { return dispatcher_.methodNames(); }

  void call(std::string_view message, std::function<void(std::string)> reply) override {
    auto parsed = bridge::parseCall(message);
    if (!parsed) {
      reply(bridge::rejectUnreadableCall(message, parsed.error()).toJson().dump());
      return;
    }
    dispatcher_.dispatch(std::move(parsed.value()),
                         [reply = std::move(reply)](bridge::Reply r) { reply(r.toJson().dump()); });
  }

  void startup(ShellOps* ops) override { app_.startup(ops); }

 private:
  App& app_;
  bridge::Dispatcher dispatcher_;
};

}  // namespace

Status run(const ShellSettings& settings, App& app) {
  // Lives until the process ends, as App does: the dispatcher would otherwise wait, when the
  // window has closed, for page calls still running (a connect in progress).
  static auto* const target = new std::shared_ptr<AppTarget>(std::make_shared<AppTarget>(app));
  return shell::runBackend(settings, *target);
}

}  // namespace vantrelo

#include "app/app.h"

#include <utility>

#include "app/diag_log.h"
#include "app/hardware_id.h"
#include "app/session/session_state.h"

namespace vantrelo {

App::App() : App(defaultEnvironment()) {}

App::App(AppEnvironment environment)
    : environment_(std::move(environment)), session_(std::make_unique<session::SessionState>()) {}

App::~App() = default;

std::string App::uuid() const {
  std::lock_guard lock(fieldsMutex_);
  return UUID_;
}

bool App::isOutDated() const {
  std::lock_guard lock(fieldsMutex_);
  return isOutDated_;
}

void App::publishValidation(std::string uuid, bool outDated) {
  std::lock_guard lock(fieldsMutex_);
  UUID_ = std::move(uuid);
  if (outDated) isOutDated_ = true;  // nothing clears it
}

void App::startup(ShellOps* ctx) {
  {
    // Validate may also run on a page call's task and read it there.
    std::lock_guard lock(fieldsMutex_);
    ctx_ = ctx;
  }
  // The window of this program is the shell's own; no other window is looked up or changed.
  if (ctx) ctx->centerWindow();
  auto hwid = hardwareId(environment_.listInterfaces);
  if (!hwid) {
    diagLog("failed to get hardwareid error: " + hwid.error().text);
    return;
  }
  Validate(*hwid);
}

}  // namespace vantrelo

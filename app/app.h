// App: the one application object. Its exported (upper camel case) methods are what the page
// calls through the bridge; each call runs on a task of its own.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/app_environment.h"
#include "app/server.h"
#include "app/shell_ops.h"
#include "base/result.h"

namespace vantrelo {

namespace session {
class SessionState;
}

class App {
 public:
  // The real program: service, engine and interfaces of this machine, from the build settings.
  App();
  explicit App(AppEnvironment environment);
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Exported methods.
  Result<std::vector<Server>> GetServerList();
  Status Run();
  Status SConnect();
  void SDisconnect();
  void Validate(const std::string& hwid);

  // The shell's start-up hook; not exported.
  void startup(ShellOps* ctx);

  // Published fields; each read sees a whole value.
  std::string uuid() const;
  bool isOutDated() const;

  const AppEnvironment& environment() const { return environment_; }

 private:
  void publishValidation(std::string uuid, bool outDated);

  AppEnvironment environment_;
  mutable std::mutex fieldsMutex_;
  std::string UUID_;
  ShellOps* ctx_ = nullptr;  // written and read on the start-up task only
  bool isOutDated_ = false;
  std::unique_ptr<session::SessionState> session_;
};

}  // namespace vantrelo

// App's tunnel-session methods: SConnect, Run and SDisconnect.
#include "app/app.h"
#include "app/session/connection_procedure.h"
#include "app/session/session_state.h"

namespace vantrelo {

// The outdated flag is tested before any tunnel work starts; Validate sets it when the service's
// answer lacks success.
Status App::SConnect() {
  if (isOutDated()) return fail("update your program");
  return Run();
}

Status App::Run() {
  const AppEnvironment& env = environment_;
  session::ConnectionSetup setup{
      .tunnel = *env.tunnel,
      .state = *session_,
      .uuid = uuid(),
      .probeTargets = env.probeTargets,
      .settleTime = env.settleTime,
      .probe = {.caFile = env.probeCaFile, .timeout = env.probeTimeout},
  };
  return session::runConnection(setup);
}

// The watcher started by a connection attempt waits for this request and then cancels the tunnel's
// context.
void App::SDisconnect() { session_->requestStop(); }

}  // namespace vantrelo

// The program's side of the tunnel helper (privileged/): the root process that owns the engine on
// Linux. The program starts it through pkexec before its window opens and talks to it over the
// helper's standard input and output, one request at a time.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/session/tunnel_port.h"
#include "base/result.h"
#include "platform/helper_process.h"
#include "privileged/helper_protocol.h"

namespace vantrelo::session {

// Starts the tunnel helper with `command` (e.g. {"/usr/bin/pkexec",
// "<path>/vantrelo-tunnel-helper"}) and waits, without a time bound (the prompt waits for the
// user), for its Ready message. It then serves systemTunnelPort(). On failure, the text of why:
// pkexec's dismissal (status 126: "Request dismissed: the authentication dialog was closed"), not
// authorized (127: "Not authorized: the authorization could not be obtained"), other statuses, or a
// helper that ended or spoke out of protocol.
Status startTunnelHelper(std::vector<std::string> command);

// The helper's path next to this program: <dir of /proc/self/exe>/../libexec/vantrelo/
// vantrelo-tunnel-helper, normalised. The same relation holds in the build tree and installed.
std::string tunnelHelperPath();

// What a pkexec that ended before its program was ready reports, by its end.
std::string pkexecFailure(const platform::ChildEnd& end);

// One helper process and the requests to it. Requests wait for their replies within a bound; a
// time-out, an end of its output or a reply out of protocol means the helper is gone (it is ended
// and reaped), and that request fails. The next Create starts the helper again with the same
// command. Every call may come from any thread; one request is in flight at a time.
class TunnelHelperClient {
 public:
  struct Limits {
    std::chrono::milliseconds createReply{60'000};
    std::chrono::milliseconds startReply{60'000};
    std::chrono::milliseconds stopReply{15'000};
  };

  TunnelHelperClient() = default;
  explicit TunnelHelperClient(Limits limits) : limits_(limits) {}
  // Ends the helper: its input closes, and it stops its engine.
  ~TunnelHelperClient();
  TunnelHelperClient(const TunnelHelperClient&) = delete;
  TunnelHelperClient& operator=(const TunnelHelperClient&) = delete;

  // Starts the helper with `command` (ending one that runs) and waits for its Ready.
  Status start(std::vector<std::string> command);

  // Asks the helper for an engine instance of variant `variant`, starting the helper again first
  // if it is gone. The number returned names the helper process that holds the instance: start
  // and stop act only on that one, and fail once it is gone.
  Result<std::uint64_t> create(std::size_t variant);
  Status start(std::uint64_t helper);
  Status stop(std::uint64_t helper);

  // The running helper's process id; 0 when there is none.
  pid_t helperPid() const;

 private:
  Status launch(std::vector<std::string> command);  // with mutex_ held
  Status roundTrip(const helper::Request& request, std::chrono::milliseconds limit);
  Result<helper::Reply> readReply(std::optional<std::chrono::milliseconds> limit, bool beforeReady);
  Status gone(std::string why);  // ends the helper; returns `why` as the error

  Limits limits_;
  mutable std::mutex mutex_;
  std::vector<std::string> command_;
  std::unique_ptr<platform::HelperProcess> process_;
  helper::ReplyReader reader_;
  std::uint64_t generation_ = 0;
};

// The process-wide client that startTunnelHelper() starts and systemTunnelPort() uses.
std::shared_ptr<TunnelHelperClient> processTunnelHelper();

// A tunnel port whose engine runs in `client`'s helper; the interfaces are this machine's.
std::shared_ptr<TunnelPort> helperTunnelPort(std::shared_ptr<TunnelHelperClient> client);

}  // namespace vantrelo::session

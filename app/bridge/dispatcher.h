// The bridge dispatcher: runs the page's calls of App's exported methods. It knows nothing of
// any web view; the shell hands it call messages and carries its replies back to the page.
//
// Threading: dispatch() returns at once. Every admitted call, also one that is rejected without
// running, is handled on a task of its own, and its reply callback is called exactly once from
// that task. Calls run concurrently, two calls of the same method included; nothing serialises
// them. Nothing throws out of a call: a method that throws rejects the call.
//
// At most kMaxCallsInFlight calls run at once, so that a page that floods the bridge cannot pile
// up threads. A call beyond that is not admitted: it is rejected with kTooManyCalls at once,
// from inside dispatch(), as is one for which no task can be started. A call that never returns
// holds one place and nothing else.
//
// Lifetime: destroying the dispatcher waits for the calls still running. The program lets its
// App and dispatcher live until the process ends.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/app.h"
#include "app/bridge/messages.h"

namespace vantrelo::bridge {

inline constexpr size_t kMaxCallsInFlight = 32;
inline constexpr const char* kTooManyCalls =
    "bridge: too many calls in progress; try again when one has finished";

class Dispatcher {
 public:
  explicit Dispatcher(App& app);
  ~Dispatcher();
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  // Full names of the exported methods: "App.GetServerList", "App.Run", "App.SConnect",
  // "App.SDisconnect", "App.Validate".
  std::vector<std::string> methodNames() const;

  // Rejects, without running anything, a call of an unknown or unexported method, and a call
  // whose arguments do not match the method's parameters in count and JSON kind.
  void dispatch(CallMessage call, std::function<void(Reply)> reply);

 private:
  struct Tasks;
  App& app_;
  std::shared_ptr<Tasks> tasks_;
};

}  // namespace vantrelo::bridge

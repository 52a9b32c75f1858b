// A network laboratory for engine tests: a "client" namespace where the engine runs and an
// "internet" namespace with the test hosts, joined by a veth pair. Test hosts live in
// 198.18.0.0/15 and nothing routes out of the two namespaces. Names are unique per run, so runs
// can overlap; everything is deleted when the Lab goes, also when a test fails, and a later run
// removes what a crashed run left.
//
//   client ns                          internet ns
//   lo, cl0 198.18.0.2/30  <-veth->  in0 198.18.0.1/30, lo 198.19.0.10/32 (the server host)
//   default via 198.18.0.1
//   [addSecondLink: cl1 198.18.0.6/30 <-veth-> in1 198.18.0.5/30, no route]
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/result.h"
#include "command.h"

namespace vantrelo::netns {

inline constexpr const char* kServerAddress = "198.19.0.10";

class Lab {
 public:
  static Result<std::unique_ptr<Lab>> create();
  ~Lab();
  Lab(const Lab&) = delete;

  const std::string& client() const { return client_; }
  const std::string& internet() const { return internet_; }

  // A second link between the namespaces, up and addressed, with no route over it yet.
  // Returns the client side's interface name.
  Result<std::string> addSecondLink();

  // `ip netns exec <ns> argv...`
  CommandResult exec(const std::string& ns, std::vector<std::string> argv,
                     const std::string& input = "");

  // Starts `argv` in `ns` in the background with `input` on its standard input; its output goes
  // to a file that output() reads. The Lab kills it at the end if it still runs.
  Result<pid_t> spawn(const std::string& ns, const std::vector<std::string>& argv,
                      const std::string& input = "");
  std::string output(pid_t pid) const;
  // Waits for a spawned process to end; its exit status, -1 for a signal, nullopt on time-out.
  std::optional<int> wait(pid_t pid, std::chrono::seconds timeout);
  bool running(pid_t pid);

  // Runs `f` on a thread inside `ns` (sockets made there stay in it) and returns its result.
  template <class F>
  auto within(const std::string& ns, F f) -> decltype(f()) {
    decltype(f()) result{};
    std::string error;
    std::thread([&] {
      error = enter(ns);
      if (error.empty()) result = f();
    }).join();
    if (!error.empty()) throw std::runtime_error(error);
    return result;
  }

  // The namespace's routes (every table) and policy rules, both families, as text.
  std::string routingState(const std::string& ns);

 private:
  Lab(std::string client, std::string internet);
  static std::string enter(const std::string& ns);
  Status build();

  std::string client_;
  std::string internet_;
  struct Spawned {
    pid_t pid;
    std::string outputPath;
    bool reaped = false;
    int status = 0;
  };
  std::vector<Spawned> spawned_;
};

// True when this process may make namespaces (root); tests skip otherwise.
bool canMakeNamespaces();

}  // namespace vantrelo::netns

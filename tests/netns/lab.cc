/*
 * Builds a pair of joined network namespaces by running `ip` through runCommand, and runs programs
 * inside them. Creation clears what dead runs left, names the new pair and executes a fixed list
 * of steps, stopping at the first that fails. Background programs are recorded in spawned_, where
 * later calls find them by process id and the destructor finds those still to be killed. Nothing
 * locks that record, so calls that touch it must not overlap.
 */
#include "lab.h"

#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace vantrelo::netns {

namespace {

std::atomic<int> labCounter{0};

// Deletes namespaces that an earlier run of this harness left behind when it crashed: their
// names carry the process id of a process that no longer exists.
void removeLeftovers() {
  auto listed = runCommand({"ip", "netns", "list"});
  // For vtlab4242-1c, group 1 is the whole name and group 2 is 4242; the word boundary lets the
  // match stop before anything `ip` prints after the name.
  std::regex ours(R"(^(vtlab(\d+)-\d+[ci])\b)");
  std::istringstream lines(listed.output);
  for (std::string line; std::getline(lines, line);) {
    std::smatch match;
    if (!std::regex_search(line, match, ours)) continue;
    pid_t pid = static_cast<pid_t>(std::stol(match[2]));
    // Signal 0 only probes. Just ESRCH proves the process gone; EPERM, for one, means that it
    // exists, so its namespaces stay.
    if (::kill(pid, 0) == 0 || errno != ESRCH) continue;
    // What that run started inside (an engine, say) goes first.
    std::istringstream inside(runCommand({"ip", "netns", "pids", match[1]}).output);
    for (long process; inside >> process;) ::kill(static_cast<pid_t>(process), SIGKILL);
    runCommand({"ip", "netns", "del", match[1]});
  }
}

// Callers test the returned Status as a condition: it is true when it holds an Error, so `if (auto
// failed = ...)` enters on failure.
Status check(const CommandResult& result, const std::string& what) {
  if (result.status == 0) return ok();
  return Error{what + ": " + result.output};
}

// A link that comes up gets its IPv6 link-local address (and its local route) only after
// duplicate address detection; wait for that, so that routing snapshots compare like with like.
void waitForAddresses(const std::string& ns) {
  // The pauses add up to 250 * 20 ms = 5 s, besides the time `ip` takes; after that the caller
  // goes on without an error.
  for (int i = 0; i < 250; ++i) {
    if (runCommand({"ip", "-6", "-n", ns, "addr", "show", "tentative"}).output.empty()) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace

// Being root is not enough: the tun device must also be there and open to reading and writing, so
// a root container without it gives false.
bool canMakeNamespaces() { return ::geteuid() == 0 && ::access("/dev/net/tun", R_OK | W_OK) == 0; }

Lab::Lab(std::string client, std::string internet)
    : client_(std::move(client)), internet_(std::move(internet)) {}

Result<std::unique_ptr<Lab>> Lab::create() {
  removeLeftovers();
  std::string base = "vtlab" + std::to_string(::getpid()) + "-" + std::to_string(++labCounter);
  // The Lab owns both names before anything is built, so when build() fails half-way its
  // destructor removes what was made. With process id 4242 the first pair is vtlab4242-1c and
  // vtlab4242-1i, the form removeLeftovers() looks for.
  std::unique_ptr<Lab> lab(new Lab(base + "c", base + "i"));
  if (auto failed = lab->build()) return *failed;
  return lab;
}

Status Lab::build() {
  using Steps = std::vector<std::vector<std::string>>;
  const Steps steps = {
      {"ip", "netns", "add", client_},
      {"ip", "netns", "add", internet_},
      // No duplicate address detection on the links to come: their addresses are ready at once.
      {"ip", "netns", "exec", client_, "sh", "-c",
       "echo 0 > /proc/sys/net/ipv6/conf/default/accept_dad"},
      {"ip", "netns", "exec", internet_, "sh", "-c",
       "echo 0 > /proc/sys/net/ipv6/conf/default/accept_dad"},
      // Made directly inside the namespaces: the names never meet the machine's own.
      {"ip", "link", "add", "cl0", "netns", client_, "type", "veth", "peer", "name", "in0", "netns",
       internet_},
      {"ip", "-n", client_, "link", "set", "lo", "up"},
      {"ip", "-n", internet_, "link", "set", "lo", "up"},
      {"ip", "-n", client_, "addr", "add", "198.18.0.2/30", "dev", "cl0"},
      {"ip", "-n", internet_, "addr", "add", "198.18.0.1/30", "dev", "in0"},
      {"ip", "-n", internet_, "addr", "add", std::string(kServerAddress) + "/32", "dev", "lo"},
      {"ip", "-n", client_, "link", "set", "cl0", "up"},
      {"ip", "-n", internet_, "link", "set", "in0", "up"},
      {"ip", "-n", client_, "route", "add", "default", "via", "198.18.0.1", "dev", "cl0"},
  };
  for (const auto& step : steps) {
    if (auto failed = check(runCommand(step), step[1] + " " + step[2] + " " + step[3])) {
      return failed;
    }
  }
  waitForAddresses(client_);
  waitForAddresses(internet_);
  return ok();
}

Result<std::string> Lab::addSecondLink() {
  using Steps = std::vector<std::vector<std::string>>;
  const Steps steps = {
      {"ip", "link", "add", "cl1", "netns", client_, "type", "veth", "peer", "name", "in1", "netns",
       internet_},
      {"ip", "-n", client_, "addr", "add", "198.18.0.6/30", "dev", "cl1"},
      {"ip", "-n", internet_, "addr", "add", "198.18.0.5/30", "dev", "in1"},
      {"ip", "-n", client_, "link", "set", "cl1", "up"},
      {"ip", "-n", internet_, "link", "set", "in1", "up"},
  };
  for (const auto& step : steps) {
    if (auto failed = check(runCommand(step), "second link")) return *failed;
  }
  waitForAddresses(client_);
  waitForAddresses(internet_);
  return std::string("cl1");
}

Lab::~Lab() {
  for (auto& process : spawned_) {
    // A reaped process id may already belong to another program, so it must not be signalled
    // again.
    if (!process.reaped) {
      ::kill(process.pid, SIGKILL);
      ::waitpid(process.pid, nullptr, 0);
    }
    ::unlink(process.outputPath.c_str());
  }
  // Whatever else still runs inside (started by a test's commands) would keep nothing alive:
  // deleting the namespace only removes its name, so stop those processes first, by id.
  for (const auto& ns : {client_, internet_}) {
    auto pids = runCommand({"ip", "netns", "pids", ns});
    std::istringstream list(pids.output);
    for (long pid; list >> pid;) ::kill(static_cast<pid_t>(pid), SIGKILL);
    runCommand({"ip", "netns", "del", ns});
  }
}

CommandResult Lab::exec(const std::string& ns, std::vector<std::string> argv,
                        const std::string& input) {
  argv.insert(argv.begin(), {"ip", "netns", "exec", ns});
  return runCommand(argv, input);
}

// `ip netns exec` replaces itself with the program, so the returned id is the program's own.
// Closing the pipe after the write is what gives it the end of its input.
Result<pid_t> Lab::spawn(const std::string& ns, const std::vector<std::string>& argv,
                         const std::string& input) {
  char outputPath[] = "/tmp/vtlab-output-XXXXXX";
  int output = ::mkstemp(outputPath);
  if (output < 0) return Error{"mkstemp failed"};
  int in[2];
  if (::pipe2(in, O_CLOEXEC) != 0) {
    ::close(output);
    return Error{"pipe failed"};
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, output, 1);
  posix_spawn_file_actions_adddup2(&actions, output, 2);
  std::vector<std::string> full = {"ip", "netns", "exec", ns};
  full.insert(full.end(), argv.begin(), argv.end());
  std::vector<char*> args;
  for (auto& arg : full) args.push_back(arg.data());
  args.push_back(nullptr);
  // The program starts as from a shell: default signal actions (whatever this process ignores,
  // such as SIGPIPE) and nothing blocked.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t signals;
  sigfillset(&signals);
  posix_spawnattr_setsigdefault(&attributes, &signals);
  sigemptyset(&signals);
  posix_spawnattr_setsigmask(&attributes, &signals);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  pid_t pid = -1;
  int spawned = ::posix_spawnp(&pid, "ip", &actions, &attributes, args.data(), environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(output);
  if (spawned != 0) {
    ::close(in[1]);
    return Error{std::string("spawn: ") + std::strerror(spawned)};
  }
  spawned_.push_back({pid, outputPath});
  // A program that exits without reading its input would otherwise kill the tests by SIGPIPE at
  // the write. The setting holds for the whole process from here on.
  std::signal(SIGPIPE, SIG_IGN);
  // The documents are small: the pipe takes them whole.
  if (!input.empty()) [[maybe_unused]]
    auto n = ::write(in[1], input.data(), input.size());
  ::close(in[1]);
  return pid;
}

// Can be called while the program still runs, giving what it has written so far; an unknown id
// gives an empty string.
std::string Lab::output(pid_t pid) const {
  for (const auto& process : spawned_) {
    if (process.pid != pid) continue;
    std::ifstream file(process.outputPath);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
  }
  return {};
}

// Polls with WNOHANG every 20 ms and keeps the status once collected, because a process can be
// reaped only once; later calls answer from that record. The check comes before the deadline test,
// so a zero timeout still looks once.
std::optional<int> Lab::wait(pid_t pid, std::chrono::seconds timeout) {
  for (auto& process : spawned_) {
    if (process.pid != pid) continue;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!process.reaped) {
      int status = 0;
      pid_t done = ::waitpid(pid, &status, WNOHANG);
      if (done == pid) {
        process.reaped = true;
        process.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        break;
      }
      if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return process.status;
  }
  return std::nullopt;
}

bool Lab::running(pid_t pid) { return !wait(pid, std::chrono::seconds(0)).has_value(); }

// setns moves only the calling thread, which is why within() calls this on a thread of its own
// that then ends. Returns an empty string on success, else the error text.
std::string Lab::enter(const std::string& ns) {
  std::string path = "/run/netns/" + ns;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "open " + path + ": " + std::strerror(errno);
  int entered = ::setns(fd, CLONE_NEWNET);
  int error = errno;
  ::close(fd);
  if (entered != 0) return "setns " + ns + ": " + std::strerror(error);
  return {};
}

std::string Lab::routingState(const std::string& ns) {
  std::string state;
  for (const char* family : {"-4", "-6"}) {
    state += runCommand({"ip", family, "-n", ns, "route", "show", "table", "all"}).output;
    state += runCommand({"ip", family, "-n", ns, "rule", "show"}).output;
  }
  return state;
}

}  // namespace vantrelo::netns

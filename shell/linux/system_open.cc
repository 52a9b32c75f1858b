#include "shell/linux/system_open.h"

#include <fcntl.h>
#include <glib.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "shell/outside_address.h"

extern char** environ;

namespace vantrelo::shell::gtk {
namespace {

std::string handlerProgram() {
  for (const char* path : {"/usr/bin/xdg-open", "/bin/xdg-open"}) {
    if (::access(path, X_OK) == 0) return path;
  }
  return {};
}

// Everything is made before the fork: between fork and exec only async-signal-safe calls run.
// The middle child ends at once, so the handler is nobody's child and leaves no zombie; it
// holds none of the program's descriptors (the window's display, the tunnel helper's pipe).
bool launch(const std::string& program, const std::string& address) {
  std::string programCopy = program;
  std::string addressCopy = address;
  char* argv[] = {programCopy.data(), addressCopy.data(), nullptr};

  const pid_t middle = ::fork();
  if (middle < 0) return false;
  if (middle == 0) {
    const pid_t handler = ::fork();
    if (handler != 0) ::_exit(handler < 0 ? 1 : 0);
    ::setsid();
    const int null = ::open("/dev/null", O_RDWR);
    if (null >= 0) ::dup2(null, STDIN_FILENO);
    ::syscall(SYS_close_range, 3U, ~0U, 0U);
    ::execve(argv[0], argv, environ);
    ::_exit(127);
  }
  int status = 0;
  while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

void logRefusedAddress(const std::string& address, std::string_view source, std::string_view why) {
  const std::string shown = addressForLog(address);
  g_warning("not opening %s (%.*s): %.*s", shown.c_str(), static_cast<int>(source.size()),
            source.data(), static_cast<int>(why.size()), why.data());
}

void openWithDefaultHandler(const std::string& address, std::string_view source) {
  if (!isOpenableAddress(address)) {
    return logRefusedAddress(address, source, "only https, http and fivem addresses are opened");
  }
  // The window never runs as root; should it ever, no handler is started with root's rights.
  if (::geteuid() == 0 || ::getuid() == 0) {
    return logRefusedAddress(address, source, "the program runs as root");
  }
  const std::string program = handlerProgram();
  if (program.empty()) return logRefusedAddress(address, source, "xdg-open is not installed");
  if (!launch(program, address)) {
    logRefusedAddress(address, source, "the handler could not be started");
  }
}

}  // namespace vantrelo::shell::gtk

#include "shell/linux/web_sandbox.h"

#include <glib.h>
#include <unistd.h>

#include <string>

namespace vantrelo::shell::gtk {
namespace {

constexpr const char* kBubblewrap = "/usr/bin/bwrap";

// WebKit launches every web process through bwrap with new namespaces. Where bwrap cannot make
// them (a container that forbids it, a kernel without user namespaces for a non-root run) the
// web process would die at once and the window would stay blank; a trial run finds that out.
bool bubblewrapWorks(std::string& why) {
  if (::access(kBubblewrap, X_OK) != 0) {
    why = std::string(kBubblewrap) + " is not installed (Debian package bubblewrap)";
    return false;
  }
  const gchar* argv[] = {
      kBubblewrap, "--unshare-all", "--die-with-parent", "--ro-bind", "/", "/", "--dev", "/dev",
      "--proc",    "/proc",         "/bin/true",         nullptr};
  gchar* errors = nullptr;
  gint status = 0;
  GError* error = nullptr;
  const gboolean ran =
      g_spawn_sync(nullptr, const_cast<gchar**>(argv), nullptr, G_SPAWN_STDOUT_TO_DEV_NULL, nullptr,
                   nullptr, nullptr, &errors, &status, &error);
  if (!ran) {
    why = std::string("bwrap could not be started: ") + error->message;
    g_error_free(error);
    return false;
  }
  const bool worked = g_spawn_check_wait_status(status, nullptr);
  if (!worked)
    why = std::string("bwrap cannot make its namespaces here: ") + (errors ? errors : "");
  while (!why.empty() && (why.back() == '\n' || why.back() == ' ')) why.pop_back();
  g_free(errors);
  return worked;
}

}  // namespace

void enableWebSandbox(WebKitWebContext* context) {
  std::string why;
  if (!bubblewrapWorks(why)) {
    g_warning("web process sandbox off: %s", why.c_str());
    return;
  }
  webkit_web_context_set_sandbox_enabled(context, TRUE);
}

}  // namespace vantrelo::shell::gtk

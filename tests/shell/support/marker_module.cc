// A GTK module as another local user could offer one: when any process loads it, it writes a
// file beside itself ("<its own path>.loaded", holding the user id it runs as). A test that finds
// that file knows the module's code ran.
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <string>

namespace {

__attribute__((constructor)) void markLoaded() {
  Dl_info info{};
  if (::dladdr(reinterpret_cast<void*>(&markLoaded), &info) == 0 || info.dli_fname == nullptr) {
    return;
  }
  const std::string marker = std::string(info.dli_fname) + ".loaded";
  const int fd = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  const std::string uid = std::to_string(::getuid()) + "\n";
  [[maybe_unused]] const auto written = ::write(fd, uid.data(), uid.size());
  ::close(fd);
}

}  // namespace

// GTK calls it once loaded; the constructor above has run by then.
extern "C" __attribute__((visibility("default"))) void gtk_module_init(int*, char***) {}

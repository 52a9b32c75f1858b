// A display that turns its first client away: listens as X display NEW (its socket in
// /tmp/.X11-unix), closes the first connection at once and hands every later one through to the
// real display OLD. Prints "listening" once the socket is there; runs until it is stopped.
//
//   refuse_first_connection NEW OLD      e.g. 91 5 (display numbers, without the colon)
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <iostream>
#include <string>
#include <thread>

namespace {

sockaddr_un displayAddress(const std::string& number) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string path = "/tmp/.X11-unix/X" + number;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  return address;
}

// Copies both ways until either side ends.
void relay(int client, const std::string& display) {
  const int server = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_un address = displayAddress(display);
  if (server < 0 ||
      ::connect(server, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ::close(client);
    if (server >= 0) ::close(server);
    return;
  }
  char buffer[65536];
  pollfd ends[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
  while (::poll(ends, 2, -1) > 0) {
    bool done = false;
    for (int i = 0; i < 2 && !done; ++i) {
      if (ends[i].revents == 0) continue;
      const ssize_t n = ::read(ends[i].fd, buffer, sizeof buffer);
      if (n <= 0 || ::write(ends[1 - i].fd, buffer, static_cast<size_t>(n)) != n) done = true;
    }
    if (done) break;
  }
  ::close(client);
  ::close(server);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  const std::string display = argv[2];
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const sockaddr_un address = displayAddress(argv[1]);
  ::unlink(address.sun_path);
  if (listener < 0 ||
      ::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::chmod(address.sun_path, 0777) != 0 || ::listen(listener, 16) != 0) {
    std::cerr << "cannot listen as display " << argv[1] << std::endl;
    return 1;
  }
  std::cout << "listening" << std::endl;
  for (bool first = true;; first = false) {
    const int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    if (first) {
      ::close(client);
      continue;
    }
    std::thread(relay, client, display).detach();
  }
}

// Holds a single-instance lock name the way another local user could: binds
// "@vantrelo-<id>", listens, and reads whatever any launch sends it. Prints "listening" once
// bound and "received <n> bytes" for each connection, until it is stopped.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <iostream>
#include <string>

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const std::string name = std::string("vantrelo-") + argv[1];
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path + 1, name.data(), name.size());
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(fd, 8) != 0) {
    std::cerr << "cannot hold the name" << std::endl;
    return 1;
  }
  std::cout << "listening" << std::endl;
  while (true) {
    const int connection = ::accept(fd, nullptr, nullptr);
    if (connection < 0) continue;
    size_t total = 0;
    char buffer[4096];
    for (ssize_t n; (n = ::read(connection, buffer, sizeof buffer)) > 0;) {
      total += static_cast<size_t>(n);
    }
    ::close(connection);
    std::cout << "received " << total << " bytes" << std::endl;
  }
}

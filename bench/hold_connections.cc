// Benchmark helper: holds many idle TCP connections open.
//   hold-connections listen ADDRESS PORT     accepts and keeps every connection; prints
//                                            "accepted N" as each arrives
//   hold-connections connect ADDRESS PORT N  opens N connections, writes a line on each,
//                                            prints "connected N" (and "refused M" when some
//                                            were), holds them until stdin ends
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

sockaddr_in address(const char* host, int port) {
  sockaddr_in out{};
  out.sin_family = AF_INET;
  out.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, host, &out.sin_addr);
  return out;
}

void raiseDescriptorLimit() {
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) return 2;
  raiseDescriptorLimit();
  sockaddr_in target = address(argv[2], std::atoi(argv[3]));
  std::vector<int> held;
  if (std::strcmp(argv[1], "listen") == 0) {
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    int on = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (bind(listener, reinterpret_cast<sockaddr*>(&target), sizeof target) != 0 ||
        listen(listener, 4096) != 0) {
      perror("listen");
      return 1;
    }
    for (;;) {
      int connection = accept(listener, nullptr, nullptr);
      if (connection < 0) continue;
      held.push_back(connection);
      // Every count, so that a caller waiting for any number of them sees it.
      std::printf("accepted %zu\n", held.size());
      std::fflush(stdout);
    }
  }
  if (std::strcmp(argv[1], "connect") == 0 && argc == 5) {
    int count = std::atoi(argv[4]);
    int refused = 0;
    for (int i = 0; i < count; ++i) {
      int fd = socket(AF_INET, SOCK_STREAM, 0);
      if (fd < 0) {
        perror("socket");
        return 1;
      }
      // A connection refused (a carrier that keeps shares resets the largest holder) is
      // counted; the others are held all the same.
      if (connect(fd, reinterpret_cast<sockaddr*>(&target), sizeof target) != 0) {
        close(fd);
        ++refused;
        continue;
      }
      [[maybe_unused]] auto n = write(fd, "hello\n", 6);
      held.push_back(fd);
    }
    if (held.empty()) {
      std::fprintf(stderr, "connect: all %d refused\n", refused);
      return 1;
    }
    if (refused > 0) {
      std::printf("connected %zu refused %d\n", held.size(), refused);
    } else {
      std::printf("connected %zu\n", held.size());
    }
    std::fflush(stdout);
    char buffer[64];
    while (read(0, buffer, sizeof buffer) > 0) {
    }
    return 0;
  }
  return 2;
}

// Benchmark and soak helper (plain sockets, one thread per job):
//   load-helper serve ADDRESS PORT             TCP echo (a thread per connection) and UDP echo
//   load-helper churn ADDRESS PORT C SECONDS [PAUSE_MS]
//                                              C threads, each connecting, exchanging 1 KiB and
//                                              closing, again and again (resting PAUSE_MS
//                                              between); prints the rate
//   load-helper steady ADDRESS PORT C SECONDS  C connections held open, each carrying a numbered
//                                              64-byte chunk both ways every 100 ms; one that is
//                                              reset (the engine does so when the network moves)
//                                              connects again; prints resets and what was lost or
//                                              wrong
//   load-helper udp-flows ADDRESS PORT N       N sockets, one datagram each, waits 2 s for the
//                                              echoes; prints how many came back
//   load-helper flood ADDRESS PORT N           N datagrams from one socket, as fast as it can
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

sockaddr_in address(const char* host, int port) {
  sockaddr_in out{};
  out.sin_family = AF_INET;
  out.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, host, &out.sin_addr);
  return out;
}

// Raises the soft limit on open files to the hard limit, which needs no privilege. The modes that
// hold one descriptor per connection or flow would otherwise stop at the soft limit.
void raiseDescriptorLimit() {
  rlimit limit{};
  getrlimit(RLIMIT_NOFILE, &limit);
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);
}

// Repeats send until everything is handed over, as a stream socket may take only part of it.
// MSG_NOSIGNAL turns a write to a closed connection into an error; without it SIGPIPE would end
// the whole process.
bool writeAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// Fills the buffer completely or returns false. An orderly close by the peer (recv returns 0) also
// counts as failure, and in that case errno is left as it was.
bool readAll(int fd, char* data, size_t size) {
  while (size > 0) {
    ssize_t n = ::recv(fd, data, size, 0);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

void timeout(int fd, int seconds) {
  timeval limit{seconds, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
}

int connectTo(const sockaddr_in& target) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  // Set before connecting because on Linux the send timeout also bounds connect, so an
  // unresponsive target costs 10 seconds at most.
  timeout(fd, 10);
  if (connect(fd, reinterpret_cast<const sockaddr*>(&target), sizeof target) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Returns only when setting up fails; after that the calling thread accepts connections for as
// long as the process lives. TCP and UDP can share one port number because their port spaces are
// separate.
int serve(const sockaddr_in& at) {
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  int on = 1;
  setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (bind(listener, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0 ||
      listen(listener, 4096) != 0) {
    perror("listen");
    return 1;
  }
  int udp = socket(AF_INET, SOCK_DGRAM, 0);
  if (bind(udp, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0) {
    perror("udp bind");
    return 1;
  }
  // Asks for a 4 MiB receive buffer, so that bursts of datagrams can queue while the single echo
  // thread is busy; the kernel may grant less.
  int size = 4 << 20;
  setsockopt(udp, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  std::thread([udp] {
    char buffer[65536];
    for (;;) {
      sockaddr_in from{};
      socklen_t length = sizeof from;
      ssize_t n =
          recvfrom(udp, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &length);
      // Zero is a valid length for a datagram, unlike on a stream, so empty ones are echoed too.
      if (n >= 0)
        sendto(udp, buffer, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), length);
    }
  }).detach();
  for (;;) {
    int connection = accept(listener, nullptr, nullptr);
    if (connection < 0) continue;
    // The descriptor is captured by value, as the detached thread outlives this turn of the loop.
    // That thread owns the connection and closes it when the peer is done or an echo fails.
    std::thread([connection] {
      char buffer[16384];
      for (;;) {
        ssize_t n = recv(connection, buffer, sizeof buffer, 0);
        if (n <= 0 || !writeAll(connection, buffer, static_cast<size_t>(n))) break;
      }
      close(connection);
    }).detach();
  }
}

// The workers use this function's variables by reference, which holds because all of them are
// joined before it returns. The end time is checked only between exchanges, so one already begun
// runs to its end.
int churn(const sockaddr_in& target, int threads, int seconds, int pauseMs) {
  std::atomic<long> done{0}, failed{0};
  auto end = Clock::now() + std::chrono::seconds(seconds);
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&] {
      std::vector<char> out(1024, 'x'), in(1024);
      while (Clock::now() < end) {
        int fd = connectTo(target);
        bool ok = fd >= 0 && writeAll(fd, out.data(), out.size()) &&
                  readAll(fd, in.data(), in.size()) && in == out;
        if (fd >= 0) close(fd);
        (ok ? done : failed)++;
        // A failed exchange rests for 100 ms, so that a target refusing at once does not turn the
        // loop into a busy spin. The caller's pause comes on top of it.
        if (!ok) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (pauseMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs));
      }
    });
  }
  for (auto& worker : workers) worker.join();
  std::printf("churn: %ld connections (%.0f/s), %ld failed\n", done.load(),
              static_cast<double>(done) / seconds, failed.load());
  return 0;
}

// One thread serves all connections in turn, so a round lasts 100 ms plus the time of its
// exchanges. Failing to open any connection at the start ends the run with 1.
int steady(const sockaddr_in& target, int count, int seconds) {
  std::vector<int> fds;
  for (int i = 0; i < count; ++i) {
    int fd = connectTo(target);
    if (fd < 0) {
      std::printf("steady: connection %d failed\n", i);
      return 1;
    }
    fds.push_back(fd);
  }
  long exchanged = 0, errors = 0, resets = 0;
  auto end = Clock::now() + std::chrono::seconds(seconds);
  for (long round = 0; Clock::now() < end; ++round) {
    for (size_t i = 0; i < fds.size(); ++i) {
      if (fds[i] < 0) continue;
      // The chunk holds the connection's index and the round, such as "3:17", padded with zeros to
      // 64 bytes. Comparing all of it also catches an echo that belongs to another connection or
      // an earlier round.
      char chunk[64] = {}, back[64];
      std::snprintf(chunk, sizeof chunk, "%zu:%ld", i, round);
      // Cleared because an orderly close does not set errno: an ECONNRESET left from an earlier
      // failure would make that close look like a reset.
      errno = 0;
      bool sent = writeAll(fds[i], chunk, sizeof chunk);
      bool answered = sent && readAll(fds[i], back, sizeof back);
      if (answered && std::memcmp(chunk, back, sizeof chunk) == 0) {
        exchanged += 64;
        continue;
      }
      close(fds[i]);
      fds[i] = -1;
      if (!answered && errno == ECONNRESET) {
        // Reset at once rather than left hanging: the program connects again.
        ++resets;
        fds[i] = connectTo(target);
      }
      // Reached after a wrong echo, a failure other than a reset, or a reset whose new connection
      // failed. The slot stays at -1 and later rounds skip it, so each connection is counted here
      // at most once.
      if (fds[i] < 0) ++errors;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  std::printf(
      "steady: %d connections, %ld bytes each way, %ld reset and connected again, %ld lost "
      "or wrong\n",
      count, exchanged, resets, errors);
  return errors == 0 ? 0 : 1;
}

int udpFlows(const sockaddr_in& target, int count) {
  std::vector<int> fds;
  for (int i = 0; i < count; ++i) {
    // Each socket gets a source port of its own, which makes it a separate flow. Being
    // nonblocking, it lets the later count pass over unanswered sockets without waiting.
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
    sendto(fd, "flow", 4, 0, reinterpret_cast<const sockaddr*>(&target), sizeof target);
    fds.push_back(fd);
    // Pauses after every hundredth socket (i = 99, 199 and so on), so 1000 flows are spread over
    // at least 100 ms rather than sent in one burst.
    if (i % 100 == 99) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::this_thread::sleep_for(std::chrono::seconds(2));
  int answered = 0;
  for (int fd : fds) {
    char buffer[16];
    if (recv(fd, buffer, sizeof buffer, 0) == 4) ++answered;
    close(fd);
  }
  std::printf("udp-flows: %d of %d answered\n", answered, count);
  return 0;
}

// Counts the datagrams the local kernel accepted, which says nothing about how many arrived.
int flood(const sockaddr_in& target, int count) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  char payload[512] = {};
  int sent = 0;
  for (int i = 0; i < count; ++i) {
    if (sendto(fd, payload, sizeof payload, 0, reinterpret_cast<const sockaddr*>(&target),
               sizeof target) > 0)
      ++sent;
  }
  close(fd);
  std::printf("flood: %d of %d datagrams sent\n", sent, count);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) return 2;
  raiseDescriptorLimit();
  std::string mode = argv[1];
  sockaddr_in target = address(argv[2], std::atoi(argv[3]));
  // The meaning depends on the mode: threads for churn, connections for steady, sockets for
  // udp-flows and datagrams for flood. It is 0 when left out.
  int n = argc > 4 ? std::atoi(argv[4]) : 0;
  int seconds = argc > 5 ? std::atoi(argv[5]) : 0;
  if (mode == "serve") return serve(target);
  if (mode == "churn") return churn(target, n, seconds, argc > 6 ? std::atoi(argv[6]) : 0);
  if (mode == "steady") return steady(target, n, seconds);
  if (mode == "udp-flows") return udpFlows(target, n);
  if (mode == "flood") return flood(target, n);
  return 2;
}

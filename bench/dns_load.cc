// Benchmark helper: DNS lookups over UDP (plain sockets, one thread per client).
//   dns-load ADDRESS C SECONDS [same]
//     C threads, each asking one query at a time for SECONDS: a fresh name each time
//     (n<thread>-<i>.bench.test), or with "same" one name over and over; prints lookups per
//     second, median and 99th percentile latency, and how many went unanswered (1 s each).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// Builds the packet as it goes on the wire: a 12-byte header with the id in network byte order,
// the recursion-desired flag and a question count of one, then the question. Labels must be 1 to
// 63 bytes long, since the length byte is written without a check.
std::vector<unsigned char> query(uint16_t id, const std::string& name) {
  std::vector<unsigned char> q = {static_cast<unsigned char>(id >> 8),
                                  static_cast<unsigned char>(id),
                                  1,
                                  0,
                                  0,
                                  1,
                                  0,
                                  0,
                                  0,
                                  0,
                                  0,
                                  0};
  size_t start = 0;
  // Each label becomes its length and its bytes: "n0-5.bench.test" gives 4 n0-5, 5 bench, 4 test.
  // After the last label the end of the name stands in for a dot, so start moves past the size and
  // the loop ends.
  while (start <= name.size()) {
    size_t dot = name.find('.', start);
    if (dot == std::string::npos) dot = name.size();
    q.push_back(static_cast<unsigned char>(dot - start));
    q.insert(q.end(), name.begin() + static_cast<long>(start),
             name.begin() + static_cast<long>(dot));
    start = dot + 1;
  }
  // The first zero is the root label that ends the name; then come type 1 (A) and class 1 (IN).
  q.insert(q.end(), {0, 0, 1, 0, 1});
  return q;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: dns-load ADDRESS C SECONDS [same]\n");
    return 2;
  }
  sockaddr_in server{};
  server.sin_family = AF_INET;
  server.sin_port = htons(53);
  inet_pton(AF_INET, argv[1], &server.sin_addr);
  int threads = std::atoi(argv[2]);
  int seconds = std::atoi(argv[3]);
  bool same = argc > 4 && std::string(argv[4]) == "same";
  auto end = Clock::now() + std::chrono::seconds(seconds);
  std::atomic<long> answered{0}, lost{0};
  std::mutex lock;
  std::vector<double> latencies;
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      int fd = socket(AF_INET, SOCK_DGRAM, 0);
      timeval timeout{1, 0};
      setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
      connect(fd, reinterpret_cast<sockaddr*>(&server), sizeof server);
      std::vector<double> mine;
      unsigned char reply[4096];
      for (long i = 0; Clock::now() < end; ++i) {
        // As 7919 is odd, a thread's ids take all 65536 values before one repeats: lookup 9 of
        // thread 2 gives 71273, cut to 5737.
        auto id = static_cast<uint16_t>(i * 7919 + t);
        auto q =
            query(id, same ? std::string("same.bench.test")
                           : "n" + std::to_string(t) + "-" + std::to_string(i) + ".bench.test");
        auto sent = Clock::now();
        send(fd, q.data(), q.size(), 0);
        // A late reply to an earlier lookup carries another id, so it is read and dropped here
        // instead of being timed as this one's answer.
        for (;;) {
          ssize_t n = recv(fd, reply, sizeof reply, 0);
          if (n < 0) {
            ++lost;
            break;
          }
          if (n >= 2 && reply[0] == q[0] && reply[1] == q[1]) {
            mine.push_back(std::chrono::duration<double, std::milli>(Clock::now() - sent).count());
            ++answered;
            break;
          }
        }
      }
      close(fd);
      // Latencies are merged once per thread, after its last lookup, so that the lock never delays
      // a measurement.
      std::lock_guard guard(lock);
      latencies.insert(latencies.end(), mine.begin(), mine.end());
    });
  }
  for (auto& worker : workers) worker.join();
  std::sort(latencies.begin(), latencies.end());
  auto at = [&](double q) {
    // The index is cut to a whole number: with 200 latencies the 99th percentile is 0.99 * 199 =
    // 197.01, so element 197.
    return latencies.empty() ? 0.0 : latencies[static_cast<size_t>(q * (latencies.size() - 1))];
  };
  std::printf("%8.0f lookups/s  median %.3f ms  p99 %.3f ms  unanswered %ld\n",
              static_cast<double>(answered) / seconds, at(0.5), at(0.99), lost.load());
  return 0;
}

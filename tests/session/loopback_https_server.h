// A small HTTPS server on 127.0.0.1 for probe tests, with a certificate for "localhost" from the
// test's own CA. Each connection carries one request; the path picks the answer:
//   /ok, /     200 with a short body        /empty   200 without a body
//   /denied    403                          /moved   302 to /ok
//   /flaky     403 the first time, 200 afterwards
//   /downgrade/<port>/<path>  302 to http://127.0.0.1:<port>/<path>
//   /large     200 with a 64 MiB body, written until the client stops reading
//   /silent    no answer at all (the connection is held until the server stops)
//   other      404
#pragma once

#include <openssl/ssl.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "test_certificates.h"

namespace vantrelo::testing {

class LoopbackHttpsServer {
 public:
  explicit LoopbackHttpsServer(const TestCertificates& certificates);
  ~LoopbackHttpsServer();
  LoopbackHttpsServer(const LoopbackHttpsServer&) = delete;
  LoopbackHttpsServer& operator=(const LoopbackHttpsServer&) = delete;

  std::uint16_t port() const { return port_; }
  // "https://localhost:<port>" followed by `path`.
  std::string url(std::string_view path = "") const;

  // Request lines received so far ("GET /ok HTTP/1.1"), in order of arrival.
  std::vector<std::string> requests() const;
  std::size_t connections() const { return connections_; }
  // Body bytes of /large that the client accepted.
  std::size_t largeBodyBytesSent() const { return largeBytesSent_; }

 private:
  void acceptLoop();
  void serve(int fd);

  SSL_CTX* context_ = nullptr;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<std::size_t> connections_{0};
  std::atomic<std::size_t> largeBytesSent_{0};
  std::atomic<int> flakyServed_{0};
  mutable std::mutex mutex_;
  std::condition_variable stopped_;
  std::vector<std::string> requests_;
  std::vector<int> clients_;
  std::vector<std::thread> handlers_;
  std::thread acceptor_;
};

}  // namespace vantrelo::testing

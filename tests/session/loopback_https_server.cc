/*
 * Runs a TLS server for tests on one accepting thread plus one thread per connection. A handler
 * reads up to the blank line after the headers, records the request line, answers by path and
 * closes the socket. The threads share the lists of requests, open sockets and handlers under
 * mutex_, while the counters and the stop flag are atomic. Shutdown relies on a fixed order: stop
 * accepting, unblock the handlers, join them, and only then release the listener and the TLS
 * context they use.
 */
#include "loopback_https_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <stdexcept>

namespace vantrelo::testing {
namespace {

constexpr std::size_t kLargeBody = 64u << 20;

bool writeAll(SSL* ssl, std::string_view data) {
  while (!data.empty()) {
    int n = SSL_write(ssl, data.data(), static_cast<int>(data.size()));
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Each line in extraHeaders must bring its own CRLF, because the blank line that ends the headers
// follows it directly.
std::string response(std::string_view status, std::string_view extraHeaders,
                     std::string_view body) {
  return "HTTP/1.1 " + std::string(status) + "\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n" + std::string(extraHeaders) + "\r\n" + std::string(body);
}

}  // namespace

LoopbackHttpsServer::LoopbackHttpsServer(const TestCertificates& certificates) {
  std::signal(SIGPIPE, SIG_IGN);  // a client that stops reading must not end the test
  context_ = SSL_CTX_new(TLS_server_method());
  if (!context_ || SSL_CTX_use_certificate(context_, certificates.serverCertificate()) != 1 ||
      SSL_CTX_use_PrivateKey(context_, certificates.serverKey()) != 1) {
    throw std::runtime_error("test server: TLS context");
  }
  listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The zeroed port lets the kernel choose a free one; getsockname then reads the choice back into
  // the same structure.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      listen(listener_, 16) != 0 ||
      getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    throw std::runtime_error("test server: listening socket");
  }
  port_ = ntohs(address.sin_port);
  // Started last, since the loop uses the listener at once and its handlers use the context.
  acceptor_ = std::thread([this] { acceptLoop(); });
}

LoopbackHttpsServer::~LoopbackHttpsServer() {
  stopping_ = true;
  // After this join nothing adds to clients_ or handlers_ any more, so the steps below see every
  // connection.
  acceptor_.join();
  {
    std::lock_guard lock(mutex_);
    // Shutting a socket down wakes a handler blocked reading or writing on it; the handler still
    // closes the descriptor itself.
    for (int fd : clients_) shutdown(fd, SHUT_RDWR);
  }
  // stopping_ was set before mutex_ was taken above, so a /silent handler either sees the flag or
  // is already waiting here; no wakeup is lost.
  stopped_.notify_all();
  // Joined without holding mutex_, which each handler needs on its way out.
  for (auto& handler : handlers_) handler.join();
  close(listener_);
  SSL_CTX_free(context_);
}

std::string LoopbackHttpsServer::url(std::string_view path) const {
  return "https://localhost:" + std::to_string(port_) + std::string(path);
}

std::vector<std::string> LoopbackHttpsServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void LoopbackHttpsServer::acceptLoop() {
  while (!stopping_) {
    pollfd waiting{listener_, POLLIN, 0};
    // The 50 ms timeout bounds how long a stop request goes unnoticed.
    if (poll(&waiting, 1, 50) <= 0) continue;
    int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    ++connections_;
    std::lock_guard lock(mutex_);
    clients_.push_back(fd);
    handlers_.emplace_back([this, fd] { serve(fd); });
  }
}

void LoopbackHttpsServer::serve(int fd) {
  SSL* ssl = SSL_new(context_);
  SSL_set_fd(ssl, fd);
  std::string request;
  if (SSL_accept(ssl) == 1) {
    char buffer[4096];
    // The headers may arrive over several reads. A failed handshake leaves the request empty,
    // which skips the answer but still runs the cleanup below.
    while (request.find("\r\n\r\n") == std::string::npos) {
      int n = SSL_read(ssl, buffer, sizeof buffer);
      if (n <= 0) break;
      request.append(buffer, static_cast<std::size_t>(n));
    }
  }
  const std::string line = request.substr(0, request.find("\r\n"));
  if (!line.empty()) {
    std::lock_guard lock(mutex_);
    requests_.push_back(line);
  }
  const auto space = line.find(' ');
  // For "GET /ok HTTP/1.1" the spaces are at 3 and 7, so 7 - 3 - 1 = 3 characters give "/ok".
  // Without a second space the length is huge and substr stops at the end of the line.
  const std::string path = space == std::string::npos
                               ? ""
                               : line.substr(space + 1, line.find(' ', space + 1) - space - 1);

  if (path == "/" || path == "/ok") {
    writeAll(ssl, response("200 OK", "", "hello"));
  } else if (path == "/empty") {
    writeAll(ssl, response("200 OK", "", ""));
  } else if (path == "/flaky") {
    // The atomic increment gives the 403 to exactly one request, even when several arrive
    // together.
    bool first = flakyServed_++ == 0;
    writeAll(ssl, first ? response("403 Forbidden", "", "") : response("200 OK", "", "hello"));
  } else if (path == "/denied") {
    writeAll(ssl, response("403 Forbidden", "", "denied"));
  } else if (path == "/moved") {
    writeAll(ssl, response("302 Found", "Location: " + url("/ok") + "\r\n", ""));
  } else if (path.starts_with("/downgrade/")) {
    const std::string to =
        "http://127.0.0.1:" + path.substr(std::string_view("/downgrade/").size());
    writeAll(ssl, response("302 Found", "Location: " + to + "\r\n", ""));
  } else if (path == "/large") {
    std::string head = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kLargeBody) +
                       "\r\nConnection: close\r\n\r\n";
    const std::string chunk(64 * 1024, 'x');
    if (writeAll(ssl, head)) {
      // 64 MiB is exactly 1024 chunks of 64 KiB, so a complete run matches the announced
      // Content-Length.
      for (std::size_t sent = 0; sent < kLargeBody && !stopping_; sent += chunk.size()) {
        if (!writeAll(ssl, chunk)) break;
        largeBytesSent_ += chunk.size();
      }
    }
  } else if (path == "/silent") {
    std::unique_lock lock(mutex_);
    stopped_.wait(lock, [this] { return stopping_.load(); });
  } else if (!path.empty()) {
    writeAll(ssl, response("404 Not Found", "", ""));
  }
  SSL_shutdown(ssl);
  SSL_free(ssl);
  {
    std::lock_guard lock(mutex_);
    // Must precede close: the kernel may reuse the number for a new connection, whose entry would
    // then be erased or shut down by mistake.
    std::erase(clients_, fd);
  }
  close(fd);
}

}  // namespace vantrelo::testing

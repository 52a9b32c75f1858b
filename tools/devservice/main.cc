// devservice: the local development stand-in for the service's HTTP API. Not shipped.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <thread>

#include <httplib.h>

#include "tools/devservice/options.h"
#include "tools/devservice/routes.h"

int main(int argc, char** argv) {
  auto parsed = devservice::parseOptions(argc, argv);
  if (!parsed) {
    std::fprintf(stderr, "devservice: %s\n%s", parsed.error().text.c_str(), devservice::kUsage);
    return 2;
  }
  if (!*parsed) {
    std::fputs(devservice::kUsage, stdout);
    return 0;
  }
  const devservice::Options options = **parsed;

  // SIGINT and SIGTERM end the service cleanly; they are taken by one waiting thread.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  httplib::Server server;
  devservice::Delay delay(options.delay);
  devservice::addRoutes(server, options, delay);

  int port = options.port;
  if (port == 0) {
    port = server.bind_to_any_port(options.host);
  } else if (!server.bind_to_port(options.host, port)) {
    port = -1;
  }
  if (port < 0) {
    std::fprintf(stderr, "devservice: cannot listen on %s:%d\n", options.host.c_str(),
                 options.port);
    return 1;
  }
  std::printf("devservice: listening on http://%s:%d\n", options.host.c_str(), port);
  std::fflush(stdout);

  std::atomic<bool> loopEnded{false};
  std::thread stopper([&] {
    int signal = 0;
    sigwait(&stopSignals, &signal);
    delay.shutdown();
    // stop() does nothing to a server whose loop has not started yet.
    while (!server.is_running() && !loopEnded) std::this_thread::yield();
    server.stop();
  });
  bool listened = server.listen_after_bind();
  loopEnded = true;
  kill(getpid(), SIGTERM);  // wakes the stopper if the server ended on its own
  stopper.join();
  return listened ? 0 : 1;
}

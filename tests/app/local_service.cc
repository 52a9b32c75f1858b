/*
 * Runs an HTTP server inside the test process, on a loopback port, that records the GET and POST
 * requests it gets and answers them by path from a table the test fills. Each request goes through
 * handle(), which notes it, looks up the answer and then either waits, streams or replies at once.
 * The test thread and the server's threads meet in one State, where a condition variable wakes
 * waiting requests. An answer has to be set before its request arrives, or the path gives a 404.
 */
#include "local_service.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include <httplib.h>

namespace vantrelo::testing {

// The mutex guards everything except floodSent, which is atomic because it is updated while a body
// is being sent, with no lock held.
struct LocalService::State {
  std::mutex mutex;
  std::condition_variable changed;
  std::map<std::string, Answer> answers;
  std::map<std::string, int> arrived;  // requests per path so far
  std::vector<RecordedRequest> requests;
  bool released = false;
  std::atomic<size_t> floodSent{0};
};

namespace {

// How long AfterPeers waits for its peers before it gives up with a 504: long enough for any
// loaded machine, short enough that a test that fails does not run into its own time-out.
constexpr auto kPeerWait = std::chrono::seconds(30);

void handle(const std::shared_ptr<LocalService::State>& statePtr, const httplib::Request& req,
            httplib::Response& res) {
  LocalService::State& state = *statePtr;
  Answer answer;
  {
    std::unique_lock lock(state.mutex);
    state.requests.push_back(
        {req.method, req.path, req.get_header_value("Content-Type"), req.body});
    auto found = state.answers.find(req.path);
    if (found == state.answers.end()) {
      res.status = 404;
      return;
    }
    // Copied so that the response can be built and sent after the lock is gone, whatever the test
    // sets for the path meanwhile.
    answer = found->second;
    ++state.arrived[req.path];
    state.changed.notify_all();
    if (answer.kind == Answer::Kind::Hold) {
      // Waiting gives up the mutex, so other requests are still served. A held request ends in a
      // 503 and never sends its configured body.
      state.changed.wait(lock, [&] { return state.released; });
      res.status = 503;
      return;
    }
    if (answer.kind == Answer::Kind::AfterPeers) {
      bool met = state.changed.wait_for(lock, kPeerWait, [&] {
        // This request has already been counted above, so `peers = 2` means itself and one other.
        // The count is never reset: a third request passes at once.
        return state.released || state.arrived[req.path] >= answer.peers;
      });
      if (!met || state.released) {
        res.status = 504;
        res.set_content("peers never came", "text/plain");
        return;
      }
    }
  }
  res.status = answer.status;
  if (!answer.location.empty()) res.set_header("Location", answer.location);
  if (answer.kind == Answer::Kind::Flood || answer.kind == Answer::Kind::FloodSized) {
    // The body is produced after handle() has returned, so the provider must share ownership of
    // the chunk and the state.
    auto chunk = std::make_shared<std::string>(64 * 1024, '[');
    auto stateRef = statePtr;
    auto provide = [chunk, stateRef, total = answer.floodBytes](size_t offset,
                                                                httplib::DataSink& sink) {
      if (offset >= total) {
        sink.done();
        return true;
      }
      // The last piece is cut to fit: 4096 bytes go out in one write, and the next call, at offset
      // 4096, ends the body.
      const size_t n = std::min(chunk->size(), total - offset);
      // A failed write means the client has gone; only pieces that were accepted count as sent.
      if (!sink.write(chunk->data(), n)) return false;
      stateRef->floodSent += n;
      return true;
    };
    // Flood sends chunks without naming a length, FloodSized announces the full size first.
    if (answer.kind == Answer::Kind::Flood) {
      res.set_chunked_content_provider(
          answer.contentType,
          [provide](size_t offset, httplib::DataSink& sink) { return provide(offset, sink); });
    } else {
      res.set_content_provider(answer.floodBytes, answer.contentType,
                               [provide](size_t offset, size_t, httplib::DataSink& sink) {
                                 return provide(offset, sink);
                               });
    }
    return;
  }
  if (answer.kind == Answer::Kind::Truncated) {
    auto body = std::make_shared<std::string>(answer.body);
    // Announces twice the real length, then stops: "partial" promises 14 bytes, delivers 7 and
    // breaks off.
    res.set_content_provider(body->size() * 2, answer.contentType,
                             [body](size_t offset, size_t, httplib::DataSink& sink) {
                               if (offset == 0) sink.write(body->data(), body->size());
                               return false;
                             });
    return;
  }
  res.set_content(answer.body, answer.contentType);
}

}  // namespace

LocalService::LocalService()
    : server_(std::make_unique<httplib::Server>()), state_(std::make_shared<State>()) {
  auto handler = [state = state_](const httplib::Request& req, httplib::Response& res) {
    handle(state, req, res);
  };
  server_->Get(".*", handler);
  server_->Post(".*", handler);
  port_ = server_->bind_to_any_port("127.0.0.1");
  thread_ = std::thread([this] {
    server_->listen_after_bind();
    loopEnded_ = true;
  });
  // stop() does nothing to a server whose loop has not started yet.
  while (!server_->is_running() && !loopEnded_) std::this_thread::yield();
  // bind_to_any_port already listens: a request queues until the loop above accepts it.
}

LocalService::~LocalService() {
  // Must come first: a request still waiting in handle() would keep the server from finishing, and
  // join() would block.
  release();
  server_->stop();
  thread_.join();
}

std::string LocalService::baseUrl() const { return "http://127.0.0.1:" + std::to_string(port_); }

void LocalService::answer(const std::string& path, Answer answer) {
  std::lock_guard lock(state_->mutex);
  state_->answers[path] = std::move(answer);
}

std::vector<RecordedRequest> LocalService::requests() const {
  std::lock_guard lock(state_->mutex);
  return state_->requests;
}

// Lasting: after this, Hold answers 503 at once and AfterPeers 504.
void LocalService::release() {
  std::lock_guard lock(state_->mutex);
  state_->released = true;
  state_->changed.notify_all();
}

size_t LocalService::floodBytesSent() const { return state_->floodSent; }

std::string unreachableBaseUrl() {
  // A port that was free a moment ago: bound, read and closed again without listening.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  // Zeroed, so the port is 0 and bind() picks a free one, which getsockname() then reads back.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  close(fd);
  return "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port));
}

}  // namespace vantrelo::testing

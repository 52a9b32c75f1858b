// A scripted HTTP service on loopback (an ephemeral port of 127.0.0.1), standing in for the
// operator's service in tests. Each path answers as told; every request is recorded.
#pragma once

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace httplib {
class Server;
}

namespace vantrelo::testing {

struct Answer {
  enum class Kind {
    Whole,       // status and body as given
    Truncated,   // announces twice the body's length, sends the body, closes the connection
    Hold,        // answers nothing until the service is released or stopped
    AfterPeers,  // waits until `peers` requests for the path have arrived, then answers
    Flood,       // `floodBytes` of body in chunks, without announcing a length
    FloodSized   // `floodBytes` of body with that length announced
  };
  int status = 200;
  std::string body;
  std::string contentType = "application/json";
  std::string location;  // sent as the Location header when set
  Kind kind = Kind::Whole;
  int peers = 0;
  size_t floodBytes = 0;
};

struct RecordedRequest {
  std::string method;
  std::string path;
  std::string contentType;
  std::string body;
};

class LocalService {
 public:
  LocalService();
  ~LocalService();
  LocalService(const LocalService&) = delete;
  LocalService& operator=(const LocalService&) = delete;

  // "http://127.0.0.1:<port>"
  std::string baseUrl() const;
  void answer(const std::string& path, Answer answer);
  std::vector<RecordedRequest> requests() const;
  // Lets every held answer go (they answer 503 with an empty body).
  void release();
  // Body bytes of flood answers that the client took.
  size_t floodBytesSent() const;

  struct State;  // shared with the handler tasks

 private:
  std::unique_ptr<httplib::Server> server_;
  std::shared_ptr<State> state_;
  int port_ = 0;
  std::atomic<bool> loopEnded_{false};
  std::thread thread_;
};

// An address on loopback where nothing listens.
std::string unreachableBaseUrl();

}  // namespace vantrelo::testing

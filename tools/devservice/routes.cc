/*
 * Registers the handlers of a small HTTP test service and builds their answers. The two API
 * handlers first wait on the shared Delay, then let answerMalformed replace the body when a fault
 * is configured, and otherwise build a regular JSON answer; the image route does neither. The
 * handlers keep references to the options and the Delay, so both must outlive the server. httplib
 * runs handlers on several threads, which is why the UUID generator and the Delay each have a
 * mutex.
 */
#include "tools/devservice/routes.h"

#include <cstdio>
#include <random>
#include <string>

#include <nlohmann/json.hpp>

#include "tools/devservice/catalog.h"

namespace devservice {
namespace {

constexpr const char* kJson = "application/json";

// Draws 32 random hex digits and puts hyphens before digits 8, 12, 16 and 20, giving the
// 8-4-4-4-12 layout of 36 characters. The generator is shared between calls and is not thread-safe
// by itself, so the lock covers the whole loop.
std::string freshUuid() {
  static std::mutex mutex;
  static std::mt19937_64 generator{std::random_device{}()};
  std::lock_guard lock(mutex);
  std::uniform_int_distribution<int> nibble(0, 15);
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  for (int i = 0; i < 32; ++i) {
    if (i == 8 || i == 12 || i == 16 || i == 20) text += '-';
    int value = nibble(generator);
    if (i == 12) value = 4;                // version 4
    // Keeps the two low random bits and sets the top two to 10, so the digit is 8, 9, a or b: a
    // drawn 13 (1101) becomes 8 | 1 = 9.
    if (i == 16) value = 8 | (value & 3);  // RFC 4122 variant
    text += kDigits[value];
  }
  return text;
}

const char* kErrorPage =
    "<!DOCTYPE html>\n<html><head><title>500 Internal Server Error</title></head>\n"
    "<body><h1>Internal Server Error</h1><p>The server encountered an internal error.</p>"
    "</body></html>\n";

// Answers with a malformed body of this kind; false when the answer is to be well formed.
bool answerMalformed(Malformed kind, const std::string& wrongKindBody, httplib::Response& res) {
  switch (kind) {
    case Malformed::None:
      return false;
    case Malformed::Empty:
      res.set_content("", kJson);
      return true;
    case Malformed::Html:
      res.status = 500;
      res.set_content(kErrorPage, "text/html");
      return true;
    case Malformed::WrongKind:
      res.set_content(wrongKindBody, kJson);
      return true;
    case Malformed::Truncated: {
      // Announce twice the length of what is sent, then close the connection.
      auto body = std::make_shared<std::string>(wrongKindBody.substr(0, wrongKindBody.size() / 2));
      // The provider runs after the handler has returned, so the lambda shares ownership of the
      // body. With an 80-character text, 40 bytes go out under an announced length of 80;
      // returning false then ends the transfer.
      res.set_content_provider(body->size() * 2, kJson,
                               [body](size_t offset, size_t, httplib::DataSink& sink) {
                                 if (offset == 0) sink.write(body->data(), body->size());
                                 return false;
                               });
      return true;
    }
  }
  return false;
}

// A missing member and one of another type both give the empty string, so a request with odd
// fields is still answered.
std::string textMember(const nlohmann::json& object, const char* key) {
  auto member = object.find(key);
  return member != object.end() && member->is_string() ? member->get<std::string>() : "";
}

}  // namespace

// The predicate keeps a spurious wakeup from ending the delay early, and makes calls after
// shutdown() return at once.
void Delay::wait() {
  if (delay_.count() == 0) return;
  std::unique_lock lock(mutex_);
  changed_.wait_for(lock, delay_, [this] { return stopping_; });
}

// Sets the flag under the mutex, so a waiter that has just tested it cannot go to sleep and miss
// the notification. The flag is not reset.
void Delay::shutdown() {
  std::lock_guard lock(mutex_);
  stopping_ = true;
  changed_.notify_all();
}

void addRoutes(httplib::Server& server, const Options& options, Delay& delay) {
  server.Post(
      "/api/authenticate", [&options, &delay](const httplib::Request& req, httplib::Response& res) {
        delay.wait();
        // Here success is a string, while the regular answer below has a boolean. The text is
        // built on each request, even when the kind is None.
        if (answerMalformed(
                options.malformedAuth,
                R"({"success":"true","message":"welcome","uuid":")" + freshUuid() + "\"}", res)) {
          return;
        }
        // With exceptions off, unparsable input yields a discarded value, which is not an object
        // and so gets the 400 below.
        auto body = nlohmann::json::parse(req.body, nullptr, /*allow_exceptions=*/false);
        if (!body.is_object()) {
          res.status = 400;
          res.set_content(R"({"success":false,"message":"bad request"})", kJson);
          return;
        }
        std::string hwid = textMember(body, "hwid");
        std::string version = textMember(body, "version");
        // Versions are compared as exact text, so 2.1 does not match 2.10; rejectVersion overrides
        // a match.
        bool accepted = !options.rejectVersion && version == options.acceptedVersion;
        nlohmann::ordered_json answer;
        answer["success"] = accepted;
        answer["message"] = accepted ? "welcome" : "version " + version + " is no longer supported";
        answer["uuid"] = freshUuid();  // a secret of the session: never logged
        res.set_content(answer.dump(), kJson);
        std::fprintf(stderr, "devservice: validation hwid=%s version=%s -> %s\n",
                     hwid.empty() ? "(none)" : hwid.c_str(), version.c_str(),
                     accepted ? "accepted" : "rejected");
      });

  server.Get("/api/servers", [&options, &delay](const httplib::Request& req,
                                                httplib::Response& res) {
    delay.wait();
    if (answerMalformed(options.malformedServers,
                        R"([{"name":"Northbay Roleplay","players":"5","serverCapacity":64}])",
                        res)) {
      return;
    }
    // Taken from the request, so the base names the service by the host and port the client itself
    // used.
    std::string base = "http://" + req.get_header_value("Host");
    auto list = serverList(base, std::chrono::system_clock::now());
    if (options.hostileLinks) {
      // What a writer on the plain-HTTP path could put there.
      const char* links[] = {"javascript:window.vantrelo.App.Validate('')", "file:///etc/shadow",
                             "data:text/html,<script>window.vantrelo.App.Run()</script>",
                             "made-up-scheme://203.0.113.7/run?arg=--x"};
      // Overwrites the links of the first four entries and then the image of the fifth, as far as
      // the list reaches; later entries stay as they were.
      for (size_t i = 0; i < std::size(links) && i < list.size(); ++i) list[i]["link"] = links[i];
      if (list.size() > std::size(links)) list[std::size(links)]["img"] = "javascript:void 0";
    }
    res.set_content(list.dump(), kJson);
  });

  server.Get(R"(/images/([a-z]+)\.svg)", [](const httplib::Request& req, httplib::Response& res) {
    auto image = serverImage(req.matches[1].str());
    if (!image) {
      res.status = 404;
      return;
    }
    res.set_content(*image, "image/svg+xml");
  });

  server.set_logger([](const httplib::Request& req, const httplib::Response& res) {
    std::fprintf(stderr, "devservice: %s %s -> %d\n", req.method.c_str(), req.path.c_str(),
                 res.status);
  });
}

}  // namespace devservice

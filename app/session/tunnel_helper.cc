/*
 * Runs one helper process and exchanges framed messages with it, strictly one request and one
 * reply at a time. The public calls take the mutex and hold it through the whole exchange, so even
 * helperPid() waits while a request or the authorization prompt is open. launch() starts a process
 * and waits for Ready; after that roundTrip() writes a request and readReply() collects the
 * answer. A null process_ means that no helper is running, and create() is the call that then
 * launches one again.
 */
#include "app/session/tunnel_helper.h"

#include <cstring>
#include <filesystem>
#include <system_error>

namespace vantrelo::session {
namespace {

// Replies are small; a read takes what one frame can hold at most.
constexpr std::size_t kReadChunk = helper::kHeaderSize + helper::kMaxReplyPayload;

// Drops any part of a second: 1500 ms reads "1 s".
std::string seconds(std::chrono::milliseconds limit) {
  return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limit).count()) + " s";
}

}  // namespace

std::string pkexecFailure(const platform::ChildEnd& end) {
  // For a child that did not exit by itself, the code is used as a signal number.
  if (!end.exited) return std::string("pkexec: ") + ::strsignal(end.code);
  switch (end.code) {
    case 126:
      return "Request dismissed: the authentication dialog was closed";
    case 127:
      return "Not authorized: the authorization could not be obtained";
    default:
      return "pkexec failed with status " + std::to_string(end.code);
  }
}

TunnelHelperClient::~TunnelHelperClient() {
  std::lock_guard lock(mutex_);
  if (process_) process_->end();
}

Status TunnelHelperClient::start(std::vector<std::string> command) {
  std::lock_guard lock(mutex_);
  return launch(std::move(command));
}

Status TunnelHelperClient::launch(std::vector<std::string> command) {
  if (process_) process_->end();
  process_.reset();
  // A fresh reader, so that bytes left from the previous helper are not parsed as replies of the
  // new one.
  reader_ = helper::ReplyReader{};
  command_ = std::move(command);
  // Also reached from create() when no command was ever given to start().
  if (command_.empty()) return fail("the tunnel helper was not started");
  auto spawned = platform::HelperProcess::spawn(command_);
  if (!spawned) return spawned.error();
  process_ = std::move(spawned).value();
  // Numbers this process, so that an instance made by an earlier helper can be told from one of
  // this helper.
  ++generation_;

  // The prompt waits for the user; so does this.
  auto first = readReply(std::nullopt, true);
  if (!first) return first.error();
  if (!std::holds_alternative<helper::Ready>(*first)) {
    return gone("the tunnel helper spoke out of protocol: " +
                std::string(helper::messageName(*first)) + " before Ready");
  }
  return ok();
}

Result<helper::Reply> TunnelHelperClient::readReply(std::optional<std::chrono::milliseconds> limit,
                                                    bool beforeReady) {
  using Kind = helper::ReadOutcome<helper::Reply>::Kind;
  std::uint8_t chunk[kReadChunk];
  for (;;) {
    // Tries the bytes already buffered first; only an incomplete frame leads to another read.
    auto outcome = reader_.next();
    if (outcome.kind == Kind::kMalformed) {
      return *gone("the tunnel helper spoke out of protocol: " + outcome.problem);
    }
    if (outcome.kind == Kind::kMessage) {
      // One reply per request: anything after it is out of protocol.
      if (reader_.buffered() != 0) return *gone("the tunnel helper sent more than one reply");
      return std::move(outcome.message);
    }
    auto read = process_->read(chunk, limit);
    if (!read) {
      if (read.error().text == platform::HelperProcess::kTimedOut) {
        return *gone("the tunnel helper did not answer within " + seconds(*limit));
      }
      return *gone(read.error().text);
    }
    // Zero bytes means the helper closed its output. This path ends the process itself instead of
    // calling gone(), because it needs the exit status that end() returns.
    if (*read == 0) {
      const std::optional<platform::ChildEnd> end = process_->end();
      process_.reset();
      // Before Ready, how the child ended is pkexec's answer to the prompt.
      if (beforeReady && end) return Error{pkexecFailure(*end)};
      return Error{"the tunnel helper ended"};
    }
    reader_.feed(std::span<const std::uint8_t>(chunk, *read));
  }
}

// Clearing process_ makes later start and stop calls fail and the next create() launch a new
// helper.
Status TunnelHelperClient::gone(std::string why) {
  if (process_) process_->end();
  process_.reset();
  return fail(std::move(why));
}

Status TunnelHelperClient::roundTrip(const helper::Request& request,
                                     std::chrono::milliseconds limit) {
  // A Status tests true when it holds an error, so this branch is the failed write.
  if (process_->write(helper::encode(request))) return gone("the tunnel helper ended");
  auto reply = readReply(limit, false);
  if (!reply) return reply.error();
  if (std::holds_alternative<helper::Done>(*reply)) return ok();
  // A Failed reply is a regular answer: the request fails, but the helper keeps running and can
  // take the next one.
  if (const auto* failed = std::get_if<helper::Failed>(&*reply)) return fail(failed->text);
  return gone("the tunnel helper spoke out of protocol: Ready in reply to " +
              std::string(helper::messageName(request)));
}

Result<std::uint64_t> TunnelHelperClient::create(std::size_t variant) {
  std::lock_guard lock(mutex_);
  // The variant travels as one byte; without this check 256 would be cast to 0 and select another
  // variant.
  if (variant > 0xff) return Error{"no such variant"};
  if (!process_) {
    if (auto failed = launch(command_)) return *failed;
  }
  const helper::Request request = helper::Create{static_cast<std::uint8_t>(variant)};
  if (auto failed = roundTrip(request, limits_.createReply)) return *failed;
  return generation_;
}

Status TunnelHelperClient::start(std::uint64_t helper) {
  std::lock_guard lock(mutex_);
  // If create() returned 1 and the helper was since replaced by process 2, start(1) fails here
  // instead of acting on the new helper's engine.
  if (!process_ || helper != generation_) return fail("the tunnel helper has ended");
  return roundTrip(helper::Start{}, limits_.startReply);
}

Status TunnelHelperClient::stop(std::uint64_t helper) {
  std::lock_guard lock(mutex_);
  if (!process_ || helper != generation_) return fail("the tunnel helper has ended");
  return roundTrip(helper::Stop{}, limits_.stopReply);
}

pid_t TunnelHelperClient::helperPid() const {
  std::lock_guard lock(mutex_);
  return process_ ? process_->pid() : 0;
}

std::shared_ptr<TunnelHelperClient> processTunnelHelper() {
  // Never destroyed: at the program's exit the system closes the pipes, and the helper stops its
  // engine by itself, without the exit waiting for it or racing threads that still use it.
  static const auto* client =
      new std::shared_ptr<TunnelHelperClient>(std::make_shared<TunnelHelperClient>());
  return *client;
}

Status startTunnelHelper(std::vector<std::string> command) {
  return processTunnelHelper()->start(std::move(command));
}

std::string tunnelHelperPath() {
  std::error_code error;
  // The link gives the program's full path: /opt/v/bin/app leads to
  // /opt/v/libexec/vantrelo/vantrelo-tunnel-helper. The ".." is resolved in the text alone,
  // without checking that the file exists. An unreadable link gives an empty path.
  const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return {};
  return (program.parent_path() / ".." / "libexec" / "vantrelo" / "vantrelo-tunnel-helper")
      .lexically_normal()
      .string();
}

}  // namespace vantrelo::session

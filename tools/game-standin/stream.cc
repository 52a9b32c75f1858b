/*
 * Sends numbered datagrams at a fixed pace over one UDP socket and matches the echoes to them by
 * number. A single loop handles signals, sending and receiving in turn, waiting no longer than
 * until the next send is due. From the matched answers it reports silences, changes of the address
 * the server saw, and the recovery time after a mark, then prints a summary.
 */
#include "tools/game-standin/stream.h"

#include <charconv>
#include <cstdio>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "tools/game-standin/signals.h"

namespace gamestandin {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Wall-clock time, for matching the output with other logs; durations are taken from the steady
// clock, which clock changes do not affect.
long long epochMilliseconds() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

long long milliseconds(Clock::duration duration) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(duration).count();
}

struct Answer {
  uint64_t sequence;
  std::string seenFrom;
};

// "echo s<sequence> seen-from a.b.c.d:p"
std::optional<Answer> readAnswer(std::string_view text) {
  constexpr std::string_view head = "echo s";
  constexpr std::string_view middle = " seen-from ";
  if (text.substr(0, head.size()) != head) return std::nullopt;
  text.remove_prefix(head.size());
  Answer answer{};
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), answer.sequence);
  if (error != std::errc()) return std::nullopt;
  text.remove_prefix(static_cast<size_t>(end - text.data()));
  // After the number must come the middle text and at most 21 characters, the length of the
  // longest a.b.c.d:p (15 + 1 + 5).
  if (text.substr(0, middle.size()) != middle || text.size() > middle.size() + 21) {
    return std::nullopt;
  }
  answer.seenFrom = std::string(text.substr(middle.size()));
  return answer;
}

}  // namespace

int stream(const StreamOptions& options) {
  auto socket = bindUdp(Endpoint{});
  if (!socket) {
    std::printf("stream failed: %s\n", socket.error().text.c_str());
    return 1;
  }
  catchStreamSignals();
  // The number of datagrams to send: 60 s at 20 ms gives 3000.
  const size_t total = static_cast<size_t>(options.length / options.interval);
  std::vector<Clock::time_point> sent;
  sent.reserve(total);
  std::vector<bool> answered(total, false);
  size_t answers = 0;
  std::set<std::string> addresses;
  std::string lastSeen;
  std::optional<Clock::time_point> lastAnswer;
  // When the last event was marked and no answer has followed it yet (a flag beside the time: an
  // optional time point here trips GCC's -O3 uninitialised-use warning).
  bool marked = false;
  Clock::time_point mark{};
  Clock::duration longestGap{};
  std::printf("stream: playing to %s every %lld ms\n", endpointText(options.server).c_str(),
              static_cast<long long>(options.interval.count()));
  std::fflush(stdout);

  const auto start = Clock::now();
  // After the last datagram, a little time for its answer.
  const auto end = [&] { return start + options.interval * static_cast<long>(sent.size()) + 2s; };
  auto next = start;
  while (!stopRequested()) {
    auto now = Clock::now();
    // Handled before sending, so a datagram sent after the mark has a send time no earlier than
    // it.
    if (takeMark()) {
      mark = now;
      marked = true;
      std::printf("mark at %lld\n", epochMilliseconds());
      std::fflush(stdout);
    }
    if (sent.size() < total && now >= next) {
      std::string payload = "s" + std::to_string(sent.size());
      // Recorded whatever the send returns, so a datagram that could not leave, as during a
      // network change, counts as lost and the stream goes on.
      sent.push_back(now);
      (void)sendTo(socket->fd(), payload, options.server);
      // Steps from the planned time and not from now, which keeps the average pace: after a 100 ms
      // stall at 20 ms, the overdue datagrams go out one after another.
      next += options.interval;
      continue;
    }
    if (sent.size() == total && now >= end()) break;
    auto until = sent.size() < total ? next : end();
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(until - now);
    // A remainder under 1 ms is cut to 0, and poll would return at once and spin, so at least 1 ms
    // is waited. A signal ends the wait early and leads back to the stop check.
    if (!waitReadable(socket->fd(), std::max(wait, std::chrono::milliseconds(1)))) continue;
    char buffer[600];
    Endpoint from;
    auto received = receiveFrom(socket->fd(), buffer, sizeof buffer, from);
    if (!received || from != options.server) continue;
    auto answer = readAnswer(std::string_view(buffer, *received));
    // The first test keeps the number within sent and answered; the last one drops duplicates, so
    // answers cannot exceed the datagrams sent.
    if (!answer || answer->sequence >= sent.size() || answered[answer->sequence]) continue;
    answered[answer->sequence] = true;
    ++answers;
    now = Clock::now();
    if (lastAnswer && now - *lastAnswer > options.gap) {
      std::printf("gap %lld ms, answers again at %lld\n", milliseconds(now - *lastAnswer),
                  epochMilliseconds());
    }
    if (lastAnswer && now - *lastAnswer > longestGap) longestGap = now - *lastAnswer;
    lastAnswer = now;
    // Each change is printed, a return to an earlier address too, while the set counts distinct
    // ones: going from A to B and back prints three lines and counts two.
    if (answer->seenFrom != lastSeen) {
      lastSeen = answer->seenFrom;
      addresses.insert(lastSeen);
      std::printf("seen-from %s\n", lastSeen.c_str());
    }
    // Late answers to datagrams sent before the mark prove nothing about the path after it, so the
    // send time decides.
    if (marked && sent[answer->sequence] >= mark) {
      std::printf("mark: first answer to a datagram sent after it came %lld ms later\n",
                  milliseconds(now - mark));
      marked = false;
    }
    std::fflush(stdout);
  }
  // Answers that never came back count as a gap too.
  if (lastAnswer && !sent.empty() && sent.back() - *lastAnswer > longestGap) {
    longestGap = sent.back() - *lastAnswer;
  }
  if (marked) std::printf("mark: no answer to a datagram sent after it\n");
  std::printf("stream sent %zu answered %zu lost %zu longest-gap-ms %lld addresses %zu\n",
              sent.size(), answers, sent.size() - answers, milliseconds(longestGap),
              addresses.size());
  std::fflush(stdout);
  return answers > 0 && addresses.size() <= 1 ? 0 : 1;
}

}  // namespace gamestandin

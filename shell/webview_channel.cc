/*
 * Carries the page scripts' named channels over the single message pipe of WebView2. channelScript
 * gives the page its end and has to run before the bridge and runtime scripts, which look up their
 * channel as they start. On the host's end, parseChannelMessage checks a message and yields its
 * seq, and channelReply must be given that same seq for the waiting promise to settle. The
 * remaining functions translate page addresses and compare runtime versions.
 */
#include "shell/webview_channel.h"

#include <nlohmann/json.hpp>
#include <vector>

#include "base/json_nesting.h"
#include "shell/page_files.h"
#include "shell/page_scripts.h"

namespace vantrelo::shell {
namespace {

// A call message holds a method name and its arguments; the page's are tiny.
constexpr size_t kMaxChannelMessage = 1 << 20;
// Integers up to here survive a trip through a JavaScript number exactly.
constexpr uint64_t kMaxSeq = (uint64_t{1} << 53) - 1;

// Each postMessage stores its resolve function under a fresh seq, so replies may come in any
// order; a reply with an unknown seq is dropped, and so is a second one for the same seq. These
// promises only resolve: back-end errors travel inside the reply text, and the bridge script
// rejects on them. The runtime channel needs its null reply too, or its entry would stay in the
// map. Gestures share the counter but store nothing. They are posted in the capture phase, so a
// click's gesture goes out before an openURL that its handler posts.
constexpr std::string_view kChannelBody = R"JS((function () {
  "use strict";
  if (window.location.origin !== ORIGIN || !window.chrome || !window.chrome.webview) return;
  var pipe = window.chrome.webview;
  var waiting = new Map();
  var next = 1;
  pipe.addEventListener("message", function (e) {
    var m = e.data;
    if (!m || typeof m.seq !== "number" || !waiting.has(m.seq)) return;
    var resolve = waiting.get(m.seq);
    waiting.delete(m.seq);
    resolve(m.reply === undefined ? null : m.reply);
  });
  function channel(name) {
    return Object.freeze({
      postMessage: function (body) {
        return new Promise(function (resolve) {
          var seq = next++;
          waiting.set(seq, resolve);
          pipe.postMessage({ channel: name, seq: seq, body: String(body) });
        });
      }
    });
  }
  // What the user does (never what script makes: isTrusted), before the page's own handlers.
  function gesture(e) {
    if (e.isTrusted) pipe.postMessage({ channel: GESTURE, seq: next++, body: "" });
  }
  window.addEventListener("click", gesture, true);
  window.addEventListener("keydown", gesture, true);
  var handlers = {};
  CHANNELS.forEach(function (name) { handlers[name] = channel(name); });
  Object.defineProperty(window, "webkit", {
    value: Object.freeze({ messageHandlers: Object.freeze(handlers) })
  });
})();
)JS";

// Resumes behind the inserted value, so that value is not searched again for the same placeholder.
void replaceAll(std::string& text, std::string_view placeholder, const std::string& value) {
  for (auto at = text.find(placeholder); at != std::string::npos;
       at = text.find(placeholder, at + value.size())) {
    text.replace(at, placeholder.size(), value);
  }
}

// Nine digits at most, so the value stays below 1000000000 and cannot overflow. An empty part, a
// sign or a letter gives nullopt.
std::optional<uint64_t> decimal(std::string_view text) {
  if (text.empty() || text.size() > 9) return std::nullopt;
  uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  return value;
}

// "120.0.2210.91" gives {120, 0, 2210, 91}. A leading, trailing or doubled dot leaves an empty
// part and fails the whole text, as does a ninth part.
std::optional<std::vector<uint64_t>> versionParts(std::string_view text) {
  std::vector<uint64_t> parts;
  while (true) {
    const auto dot = text.find('.');
    auto part = decimal(text.substr(0, dot));
    if (!part || parts.size() >= 8) return std::nullopt;
    parts.push_back(*part);
    if (dot == std::string_view::npos) return parts;
    text = text.substr(dot + 1);
  }
}

}  // namespace

std::string channelScript() {
  std::string script(kChannelBody);
  replaceAll(script, "ORIGIN", nlohmann::json(std::string(kWebViewPageOrigin)).dump());
  replaceAll(script, "GESTURE", nlohmann::json(std::string(kGestureChannel)).dump());
  replaceAll(script, "CHANNELS",
             nlohmann::json(std::vector<std::string>{std::string(kBridgeChannel),
                                                     std::string(kRuntimeChannel)})
                 .dump());
  return script;
}

Result<ChannelMessage> parseChannelMessage(std::string_view json) {
  if (json.size() > kMaxChannelMessage) return Error{"channel message too long"};
  // One level is enough although the body often holds JSON itself: it travels as a string, so its
  // braces do not nest here.
  if (!jsonNestingWithin(json, 1)) return Error{"channel message nested too deep"};
  const auto message = nlohmann::json::parse(json, nullptr, /*allow_exceptions=*/false);
  if (!message.is_object()) return Error{"channel message is not an object"};
  const auto channel = message.find("channel");
  const auto seq = message.find("seq");
  const auto body = message.find("body");
  // The unsigned test turns away negative and fractional seq values before get<uint64_t>() could
  // convert them.
  if (channel == message.end() || !channel->is_string() || seq == message.end() ||
      !seq->is_number_unsigned() || body == message.end() || !body->is_string())
    return Error{"channel message lacks channel, seq or body"};
  const auto number = seq->get<uint64_t>();
  // The script counts from 1, so 0 is never a seq of its making.
  if (number == 0 || number > kMaxSeq) return Error{"channel message seq out of range"};
  return ChannelMessage{channel->get<std::string>(), number, body->get<std::string>()};
}

// The reply text is put in as a JSON string, not as nested JSON; the page's settle parses it.
// Without a reply the field stays null.
std::string channelReply(uint64_t seq, const std::optional<std::string>& reply) {
  nlohmann::json message = {{"seq", seq}, {"reply", nullptr}};
  if (reply) message["reply"] = *reply;
  // Replies carry what the back end made, which may hold any text: never fail on bad UTF-8.
  return message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string pageAddressFromWebView(std::string_view address) {
  if (address.size() > kWebViewPageOrigin.size() && address.starts_with(kWebViewPageOrigin) &&
      address[kWebViewPageOrigin.size()] == '/') {
    // The rest is taken from the slash on, so the path "/assets/a.js", with its query if there is
    // one, follows the shell's origin unchanged.
    return std::string(kPageOrigin) + std::string(address.substr(kWebViewPageOrigin.size()));
  }
  return std::string(address);
}

bool isVersionAtLeast(std::string_view version, std::string_view minimum) {
  version = version.substr(0, version.find(' '));  // "120.0.2210.91 beta"
  const auto have = versionParts(version);
  const auto need = versionParts(minimum);
  if (!have || !need) return false;
  // Missing parts count as 0, so "120" meets "120.0.0". The first difference decides:
  // 120.0.2210.91 against 120.0.2300 stops at 2210 < 2300 and gives false, whatever follows.
  for (size_t i = 0; i < std::max(have->size(), need->size()); ++i) {
    const uint64_t a = i < have->size() ? (*have)[i] : 0;
    const uint64_t b = i < need->size() ? (*need)[i] : 0;
    if (a != b) return a > b;
  }
  return true;
}

}  // namespace vantrelo::shell

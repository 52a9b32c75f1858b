/*
 * Builds the JavaScript that the page starts with and reads what its runtime part posts back. Each
 * script is a body template put in a common wrapper, whose upper-case placeholders are then
 * replaced by JSON literals. Both hang their functions on the same window.vantrelo object,
 * whichever runs first. parseRuntimeMessage is the host's end of runtimeScript; bridge messages
 * are not read here.
 */
#include "shell/page_scripts.h"

#include <nlohmann/json.hpp>

#include "base/json_nesting.h"

namespace vantrelo::shell {
namespace {

// window.vantrelo, created once, neither replaceable nor deletable by the page.
constexpr std::string_view kRootPrelude = R"JS(
  var root = Object.prototype.hasOwnProperty.call(window, "vantrelo") ? window.vantrelo : null;
  if (root === null || typeof root !== "object") {
    root = {};
    Object.defineProperty(window, "vantrelo", { value: root, enumerable: true });
  }
)JS";

// Objects on the way to a method are made once and shared, so two "App." names land in the same
// root.App. settle throws inside then(), which is what turns an error reply into a rejected
// promise; a failure of postMessage itself also rejects with plain text.
constexpr std::string_view kBridgeBody = R"JS(
  var channel = window.webkit.messageHandlers[CHANNEL];
  var nextId = 1;
  function errorText(e) {
    if (typeof e === "string") return e;
    if (e && typeof e.message === "string") return e.message;
    return String(e);
  }
  function settle(text) {
    var reply;
    try {
      reply = JSON.parse(text);
    } catch (e) {
      throw "bridge: unreadable reply";
    }
    if (typeof reply.error === "string" && reply.error !== "") throw reply.error;
    return reply.result === undefined ? null : reply.result;
  }
  function call(name, args) {
    var id = nextId++;
    var message = JSON.stringify({ id: id, method: name, args: args });
    return channel.postMessage(message).then(settle, function (e) { throw errorText(e); });
  }
  METHODS.forEach(function (name) {
    var parts = name.split(".");
    var node = root;
    for (var i = 0; i < parts.length - 1; i++) {
      if (!Object.prototype.hasOwnProperty.call(node, parts[i])) node[parts[i]] = {};
      node = node[parts[i]];
    }
    node[parts[parts.length - 1]] = function () {
      return call(name, Array.prototype.slice.call(arguments));
    };
  });
)JS";

// userActing is set in the capture phase, before the page's handlers, and cleared when the event
// bubbles back to window; the zero timeout clears it when a handler stops the event on its way.
// armed is dropped at the first move after the press, so one press starts at most one drag. The
// button test in mousemove covers a release whose mouseup never reached the page.
constexpr std::string_view kRuntimeBody = R"JS(
  var channel = window.webkit.messageHandlers[CHANNEL];
  function post(message) {
    channel.postMessage(JSON.stringify(message)).catch(function () {});
  }
  // An address is opened only while a click or key of the user's is being handled, not from
  // a timer or a promise that script set up on its own.
  var userActing = false;
  function acting(e) {
    if (!e.isTrusted) return;
    userActing = true;
    setTimeout(function () { userActing = false; }, 0);
  }
  function done() { userActing = false; }
  ["click", "auxclick", "keydown", "keyup"].forEach(function (type) {
    window.addEventListener(type, acting, true);
    window.addEventListener(type, done, false);
  });
  root.runtime = root.runtime || {};
  root.runtime.BrowserOpenURL = function (url) {
    if (!userActing) return;
    post({ op: "openURL", url: String(url) });
  };
  var armed = false;
  window.addEventListener("mousedown", function (e) {
    armed = false;
    if (e.button !== 0 || e.detail !== 1 || !(e.target instanceof Element)) return;
    var value = window.getComputedStyle(e.target).getPropertyValue(MARKER_PROPERTY);
    armed = typeof value === "string" && value.trim() === MARKER_VALUE;
  }, true);
  window.addEventListener("mousemove", function (e) {
    if (!armed) return;
    armed = false;
    if ((e.buttons & 1) === 0) return;
    e.preventDefault();
    post({ op: "startDrag" });
  }, true);
  window.addEventListener("mouseup", function () { armed = false; }, true);
)JS";

// JSON text serves as a JavaScript literal, with quotes and escapes in place. dump() throws on
// strings that are not UTF-8, so the inputs must be UTF-8.
std::string jsLiteral(const nlohmann::json& value) { return value.dump(); }

// The search goes on after the inserted value; a value containing its own placeholder would
// otherwise be replaced without end.
void replaceAll(std::string& text, std::string_view placeholder, const std::string& value) {
  for (auto at = text.find(placeholder); at != std::string::npos;
       at = text.find(placeholder, at + value.size())) {
    text.replace(at, placeholder.size(), value);
  }
}

// The prelude has to precede the body, which uses the root variable it declares.
std::string wrap(std::string_view body) {
  std::string script = "(function () {\n  \"use strict\";";
  script += kRootPrelude;
  script += body;
  script += "})();\n";
  return script;
}

}  // namespace

std::string bridgeScript(const std::vector<std::string>& methodNames) {
  std::string script = wrap(kBridgeBody);
  replaceAll(script, "CHANNEL", jsLiteral(std::string(kBridgeChannel)));
  // Method names go in last, so text inside them is not taken for the CHANNEL placeholder.
  replaceAll(script, "METHODS", jsLiteral(methodNames));
  return script;
}

std::string runtimeScript(std::string_view markerProperty, std::string_view markerValue) {
  std::string script = wrap(kRuntimeBody);
  replaceAll(script, "CHANNEL", jsLiteral(std::string(kRuntimeChannel)));
  replaceAll(script, "MARKER_PROPERTY", jsLiteral(std::string(markerProperty)));
  replaceAll(script, "MARKER_VALUE", jsLiteral(std::string(markerValue)));
  return script;
}

RuntimeRequest parseRuntimeMessage(std::string_view text) {
  RuntimeRequest request;
  // {"op":..,"url":..}: one level, and an address is never near this long.
  if (text.size() > 16 * 1024 || !jsonNestingWithin(text, 1)) return request;
  // Malformed text gives a discarded value instead of an exception, and the object test below
  // turns that away.
  const auto message = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!message.is_object()) return request;
  const auto op = message.find("op");
  if (op == message.end() || !op->is_string()) return request;
  if (*op == "startDrag") {
    request.kind = RuntimeRequest::Kind::startDrag;
  } else if (*op == "openURL") {
    const auto url = message.find("url");
    // An openURL without a string url stays unknown. The address is copied as sent; judging it is
    // left to the caller.
    if (url != message.end() && url->is_string()) {
      request.kind = RuntimeRequest::Kind::openUrl;
      request.url = url->get<std::string>();
    }
  }
  return request;
}

}  // namespace vantrelo::shell

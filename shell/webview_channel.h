// How the page scripts (page_scripts.h) reach a web view that has no named reply channels of
// its own (WebView2): a script run before them provides window.webkit.messageHandlers[name] with
// a postMessage(text) that returns a promise of the reply text, carried over the web view's one
// message pipe (window.chrome.webview). The page's messages and the host's replies are JSON:
//
//   page -> host  {"channel":"vantreloBridge","seq":7,"body":"<the page script's message>"}
//   host -> page  {"seq":7,"reply":"<reply text>"}    (runtime channel: "reply":null)
//
// The page is served on an http origin that never resolves (.invalid): the web view serves it
// from the program's files (WebResourceRequested) and nothing of it can reach the network.
// Plain http, not https: the service gives its server images as http: addresses, which an
// https page would count as mixed content (upgraded to https or blocked), while on Linux they
// load as they are. Addresses of that origin map onto the shell's own page addresses
// (page_files.h).
//
// The script also reports each trusted click and key press of the page's:
//
//   page -> host  {"channel":"vantreloGesture","seq":8,"body":""}     (no reply)
//
// (gesture_gate.h says why).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace vantrelo::shell {

inline constexpr std::string_view kWebViewPageOrigin = "http://app.vantrelo.invalid";
inline constexpr std::string_view kWebViewStartAddress = "http://app.vantrelo.invalid/";
inline constexpr std::string_view kGestureChannel = "vantreloGesture";

// The script that provides the channels; it does nothing in a document of another origin.
std::string channelScript();

struct ChannelMessage {
  std::string channel;
  uint64_t seq = 0;
  std::string body;
};

// Reads a page message; anything else (too long, too deep, missing or mistyped fields, a
// sequence number script could not have made) is an error.
Result<ChannelMessage> parseChannelMessage(std::string_view json);

// The host's answer to message `seq`: the reply text, or null.
std::string channelReply(uint64_t seq, const std::optional<std::string>& reply);

// The shell's own address ("vantrelo://app/...") for an address of the web view's origin; any
// other address is returned as it is (and so is no page address).
std::string pageAddressFromWebView(std::string_view address);

// True when the dotted version `version` ("120.0.2210.91", a channel name after a space is
// ignored) is at least `minimum`; a version that is not dotted decimal numbers is not.
bool isVersionAtLeast(std::string_view version, std::string_view minimum);

}  // namespace vantrelo::shell

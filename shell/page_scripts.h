// The two scripts the shell adds to its page at document start, and the messages they send back.
//
// Bridge: window.vantrelo.<Object>.<Method>(...args) for every name of the method table
// ("App.GetServerList" becomes window.vantrelo.App.GetServerList). A call posts
// {"id":n,"method":"App.GetServerList","args":[...]} on the bridge channel and returns a promise.
// The channel answers with the reply message as text: the promise resolves with "result" (null
// when absent) unless "error" is a non-empty string, which rejects it with that plain string.
//
// Runtime: window.vantrelo.runtime.BrowserOpenURL(url) posts {"op":"openURL","url":..} and
// returns nothing; a primary-button press (not a double click) on an element whose computed
// marker property, trimmed, equals the marker value, followed by a move with the button held,
// posts {"op":"startDrag"}.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vantrelo::shell {

inline constexpr std::string_view kBridgeChannel = "vantreloBridge";
inline constexpr std::string_view kRuntimeChannel = "vantreloRuntime";

std::string bridgeScript(const std::vector<std::string>& methodNames);
std::string runtimeScript(std::string_view markerProperty, std::string_view markerValue);

struct RuntimeRequest {
  enum class Kind { openUrl, startDrag, unknown };
  Kind kind = Kind::unknown;
  std::string url;  // for openUrl
};

// Reads a message of the runtime channel; anything malformed is Kind::unknown.
RuntimeRequest parseRuntimeMessage(std::string_view text);

}  // namespace vantrelo::shell

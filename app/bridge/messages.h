// The bridge's messages. A call: {"id":<any JSON>,"method":"App.GetServerList","args":[...]}.
// A reply: {"id":<the call's id>,"result":<JSON>} or {"id":<the call's id>,"error":"<text>"}.
// Objects keep their members in the order they were written.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.h"

namespace vantrelo::bridge {

using Json = nlohmann::ordered_json;

struct CallMessage {
  Json id;
  std::string method;  // full name, "App.GetServerList"
  Json args;           // a JSON array
};

struct Reply {
  Json id;
  Json result;                       // null unless the call succeeded with a value
  std::optional<std::string> error;  // set: the call is rejected with this text
  Json toJson() const;
};

// Bounds on one call message from the page. The page's own calls are a few hundred bytes and
// three levels deep; a message past either bound is refused before it is parsed.
inline constexpr size_t kMaxCallBytes = 64 * 1024;
inline constexpr size_t kMaxCallDepth = 16;

// Reads one call message. "id" must be a number or a string (null when missing), "method" a
// string, "args" an array (an empty one when missing).
Result<CallMessage> parseCall(std::string_view jsonText);

// The rejection of a message that parseCall refused, carrying its id when one can be read.
Reply rejectUnreadableCall(std::string_view jsonText, const Error& error);

}  // namespace vantrelo::bridge

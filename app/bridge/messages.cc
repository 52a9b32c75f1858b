#include "app/bridge/messages.h"

#include "base/json_nesting.h"

namespace vantrelo::bridge {
namespace {

// Reads a message within the bounds, or gives a discarded value. The depth is checked on the
// text first: nothing recursive may touch a value before that.
Json readBounded(std::string_view jsonText) {
  if (jsonText.size() > kMaxCallBytes || !jsonNestingWithin(jsonText, kMaxCallDepth)) {
    return Json(Json::value_t::discarded);
  }
  return Json::parse(jsonText, nullptr, /*allow_exceptions=*/false);
}

// An id is a number or a string; any other id is not taken over into the reply.
bool usableId(const Json& id) { return id.is_number() || id.is_string(); }

}  // namespace

Json Reply::toJson() const {
  Json message = Json::object();
  message["id"] = id;
  if (error) {
    message["error"] = *error;
  } else {
    message["result"] = result;
  }
  return message;
}

Result<CallMessage> parseCall(std::string_view jsonText) {
  if (jsonText.size() > kMaxCallBytes) {
    return Error{"bridge: call message larger than " + std::to_string(kMaxCallBytes) + " bytes"};
  }
  if (!jsonNestingWithin(jsonText, kMaxCallDepth)) {
    return Error{"bridge: call message nested deeper than " + std::to_string(kMaxCallDepth) +
                 " levels"};
  }
  Json message = readBounded(jsonText);
  if (message.is_discarded()) return Error{"bridge: call message is not valid JSON"};
  if (!message.is_object()) return Error{"bridge: call message is not a JSON object"};
  CallMessage call;
  if (auto id = message.find("id"); id != message.end() && !id->is_null()) {
    if (!usableId(*id)) return Error{"bridge: call id must be a number or a string"};
    call.id = *id;
  }
  auto method = message.find("method");
  if (method == message.end() || !method->is_string()) {
    return Error{"bridge: call message has no method name"};
  }
  call.method = method->get<std::string>();
  call.args = Json::array();
  if (auto args = message.find("args"); args != message.end() && !args->is_null()) {
    if (!args->is_array()) return Error{"bridge: " + call.method + ": args must be a JSON array"};
    call.args = *args;
  }
  return call;
}

Reply rejectUnreadableCall(std::string_view jsonText, const Error& error) {
  Reply reply;
  Json message = readBounded(jsonText);
  if (message.is_object()) {
    if (auto id = message.find("id"); id != message.end() && usableId(*id)) reply.id = *id;
  }
  reply.error = error.text;
  return reply;
}

}  // namespace vantrelo::bridge

#include "app/bridge/messages.h"

namespace vantrelo::bridge {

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
  Json message = Json::parse(jsonText, nullptr, /*allow_exceptions=*/false);
  if (message.is_discarded()) return Error{"bridge: call message is not valid JSON"};
  if (!message.is_object()) return Error{"bridge: call message is not a JSON object"};
  CallMessage call;
  if (auto id = message.find("id"); id != message.end()) call.id = *id;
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
  Json message = Json::parse(jsonText, nullptr, /*allow_exceptions=*/false);
  if (message.is_object()) {
    if (auto id = message.find("id"); id != message.end()) reply.id = *id;
  }
  reply.error = error.text;
  return reply;
}

}  // namespace vantrelo::bridge

#include "tools/xudp-server/config.h"

#include <nlohmann/json.hpp>

namespace xudpserver {
namespace {

using nlohmann::json;

bool isDottedQuad(const std::string& text) {
  int parts = 0;
  size_t at = 0;
  while (at <= text.size() && parts < 4) {
    size_t end = text.find('.', at);
    if (end == std::string::npos) end = text.size();
    std::string part = text.substr(at, end - at);
    if (part.empty() || part.size() > 3 || part.find_first_not_of("0123456789") != part.npos ||
        std::stoi(part) > 255) {
      return false;
    }
    ++parts;
    at = end + 1;
  }
  return parts == 4 && at == text.size() + 1;
}

vantrelo::Result<Endpoint> readEndpoint(const json& value, const std::string& where) {
  if (!value.is_object() || !value.contains("address") || !value["address"].is_string() ||
      !value.contains("port") || !value["port"].is_number_unsigned()) {
    return vantrelo::Error{where + ": needs \"address\" (text) and \"port\" (number)"};
  }
  Endpoint endpoint{value["address"].get<std::string>(), 0};
  auto port = value["port"].get<uint64_t>();
  if (!isDottedQuad(endpoint.address)) return vantrelo::Error{where + ": address is not IPv4"};
  if (port == 0 || port > 65535) return vantrelo::Error{where + ": port out of range"};
  endpoint.port = static_cast<uint16_t>(port);
  return endpoint;
}

// An optional whole number in [low, high]; `fallback` when absent.
vantrelo::Result<uint64_t> readNumber(const json& document, const char* key, uint64_t low,
                                      uint64_t high, uint64_t fallback) {
  if (!document.contains(key)) return fallback;
  const json& value = document[key];
  if (!value.is_number_unsigned() || value.get<uint64_t>() < low || value.get<uint64_t>() > high) {
    return vantrelo::Error{std::string("\"") + key + "\" must be a number from " +
                           std::to_string(low) + " to " + std::to_string(high)};
  }
  return value.get<uint64_t>();
}

}  // namespace

vantrelo::Result<Config> readConfig(std::string_view text) {
  if (text.size() > kMaxConfigSize) return vantrelo::Error{"configuration too large"};
  json document = json::parse(text.begin(), text.end(), nullptr, false);
  if (document.is_discarded() || !document.is_object()) {
    return vantrelo::Error{"configuration is not a JSON object"};
  }
  if (!document.contains("listeners") || !document["listeners"].is_array() ||
      document["listeners"].empty() || document["listeners"].size() > kMaxListeners) {
    return vantrelo::Error{"\"listeners\" must list 1 to 16 listeners"};
  }
  Config config;
  auto keep = readNumber(document, "udp_keep_ms", 1, 3600000, 60000);
  if (!keep) return keep.error();
  config.udpKeep = std::chrono::milliseconds(*keep);
  auto keepMax = readNumber(document, "udp_keep_max", 1, 4096, 256);
  if (!keepMax) return keepMax.error();
  config.udpKeepMax = static_cast<size_t>(*keepMax);
  std::vector<Listener>& listeners = config.listeners;
  for (const json& entry : document["listeners"]) {
    std::string where = "listener " + std::to_string(listeners.size());
    auto at = readEndpoint(entry, where);
    if (!at) return at.error();
    Listener listener;
    listener.at = *at;
    if (!entry.contains("user_id") || !entry["user_id"].is_string()) {
      return vantrelo::Error{where + ": needs \"user_id\""};
    }
    auto id = vantun::proxy::parseUserId(entry["user_id"].get_ref<const std::string&>());
    if (!id) return vantrelo::Error{where + ": \"user_id\" is not a UUID"};
    listener.userId = *id;
    if (entry.contains("http_path")) {
      if (!entry["http_path"].is_string()) return vantrelo::Error{where + ": bad \"http_path\""};
      const auto& path = entry["http_path"].get_ref<const std::string&>();
      if (path.empty() || path[0] != '/' || path.size() > 256 ||
          path.find_first_of(" \t\r\n?") != std::string::npos) {
        return vantrelo::Error{where + ": bad \"http_path\""};
      }
      listener.httpPath = path;
    }
    if (entry.contains("backend")) {
      auto backend = readEndpoint(entry["backend"], where + " backend");
      if (!backend) return backend.error();
      listener.backend = *backend;
    }
    listeners.push_back(std::move(listener));
  }
  return config;
}

}  // namespace xudpserver

/*
 * Turns the outcomes of App's methods into replies. Successes go through resolved, which leaves
 * the error unset, and settleServers hands its failures to settleStatus, so an empty error text is
 * treated alike in both.
 */
#include "app/bridge/settle.h"

#include <utility>

#include "app/json/json_codec.h"

namespace vantrelo::bridge {
namespace {

Reply resolved(Json id, Json result) { return Reply{std::move(id), std::move(result), {}}; }

}  // namespace

Reply settleDone(Json id) { return resolved(std::move(id), nullptr); }

Reply settleStatus(Json id, const Status& error) {
  if (error && !error->text.empty()) return Reply{std::move(id), nullptr, error->text};
  return resolved(std::move(id), nullptr);
}

Reply settleServers(Json id, const Result<std::vector<Server>>& servers) {
  if (!servers) return settleStatus(std::move(id), servers.error());
  // Starts as an array, so that an empty server list resolves with [] and not null.
  Json list = Json::array();
  for (const Server& server : servers.value()) list.push_back(toJson(server));
  return resolved(std::move(id), std::move(list));
}

Json toJson(const Server& server) {
  Json object = Json::object();
  // Json keeps insertion order, so the order of these calls is the key order the page sees.
  json::putText(object, "img", server.img);
  json::putText(object, "name", server.name);
  json::putText(object, "desc", server.desc);
  json::putText(object, "pop", server.pop);
  json::putText(object, "link", server.link);
  return object;
}

}  // namespace vantrelo::bridge

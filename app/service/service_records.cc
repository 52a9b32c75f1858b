/*
 * Maps the service's records to and from JSON by listing, for each record, its keys beside
 * pointers to its members. The decoders parse the body, fill a record that starts with its
 * defaults, and return either that record or the first error. toServer then turns a decoded list
 * entry into the form for display.
 */
#include "app/service/service_records.h"

#include <array>

#include "app/json/json_codec.h"

namespace vantrelo::service {

Result<std::string> encode(const ValidateRequest& request) {
  // Starting from an empty object rather than null makes a request with two empty texts come out
  // as "{}".
  json::Value object = json::Value::object();
  json::putText(object, "hwid", request.HWID);
  json::putText(object, "version", request.Version);
  return json::encodeCompact(object);
}

Result<ValidateResponse> decodeValidateResponse(std::string_view body) {
  auto document = json::parseDocument(body);
  if (!document) return document.error();
  ValidateResponse response;
  // The table points into `response`, which must outlive it. A member that is absent or null keeps
  // its default, so an answer without "success" counts as not successful.
  const std::array<json::Field, 3> fields = {{
      {"success", &response.Success},
      {"message", &response.Message},
      {"uuid", &response.UUID},
  }};
  if (Status status = json::decodeObject(*document, fields)) return *status;
  return response;
}

Result<std::vector<ServerResponse>> decodeServerList(std::string_view body) {
  auto document = json::parseDocument(body);
  if (!document) return document.error();
  std::vector<ServerResponse> entries;
  Status status = json::decodeArray(
      *document, [&](const json::Value& element, const std::string& path) -> Status {
        // The pointers taken below hold only until the next emplace_back, which may move the
        // entries; decodeObject is done with them before that. A null element still leaves an
        // entry with default values.
        ServerResponse& entry = entries.emplace_back();
        const std::array<json::Field, 6> fields = {{
            {"img", &entry.Img},
            {"name", &entry.Name},
            {"description", &entry.Description},
            {"players", &entry.Players},
            {"serverCapacity", &entry.ServerCapacity},
            {"link", &entry.Link},
        }};
        return json::decodeObject(element, fields, path);
      });
  if (status) return *status;
  return entries;
}

Server toServer(const ServerResponse& entry) {
  // 12 players and a capacity of 64 give "12/64"; the numbers are not checked against each other.
  return Server{
      .img = entry.Img,
      .name = entry.Name,
      .desc = entry.Description,
      .pop = std::to_string(entry.Players) + "/" + std::to_string(entry.ServerCapacity),
      .link = entry.Link,
  };
}

}  // namespace vantrelo::service

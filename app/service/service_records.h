// The records exchanged with the service's HTTP API, and how they are read and written.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "app/server.h"
#include "base/result.h"

namespace vantrelo::service {

// The version text that the program reports to the service.
inline constexpr std::string_view kVersion = "1.1.5";

// Posted to /api/authenticate.
struct ValidateRequest {
  std::string HWID;     // "hwid", left out when empty
  std::string Version;  // "version", left out when empty
};

// The answer of /api/authenticate.
struct ValidateResponse {
  bool Success = false;  // "success"
  std::string Message;   // "message", not used
  std::string UUID;      // "uuid": the session identifier, a secret
};

// One entry of the /api/servers answer.
struct ServerResponse {
  std::string Img;             // "img"
  std::string Name;            // "name"
  std::string Description;     // "description"
  int64_t Players = 0;         // "players"
  int64_t ServerCapacity = 0;  // "serverCapacity"
  std::string Link;            // "link"
};

// Compact JSON, members in field order, empty texts left out.
Result<std::string> encode(const ValidateRequest& request);

Result<ValidateResponse> decodeValidateResponse(std::string_view body);

// The whole list or an error; never part of a list.
Result<std::vector<ServerResponse>> decodeServerList(std::string_view body);

// The entry as the page shows it; `pop` is "<players>/<capacity>".
Server toServer(const ServerResponse& entry);

}  // namespace vantrelo::service

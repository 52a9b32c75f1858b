// How a method's outcome settles the page's promise:
// - a method without results resolves with null once it has returned;
// - an error with text rejects with that text, and a value that came with it is dropped;
// - an error whose text is empty settles as a success with null, like no error at all;
// - otherwise the value, encoded as JSON, resolves the promise (a method whose only result is an
//   error resolves with null).
#pragma once

#include <vector>

#include "app/bridge/messages.h"
#include "app/server.h"
#include "base/result.h"

namespace vantrelo::bridge {

Reply settleDone(Json id);
Reply settleStatus(Json id, const Status& error);
Reply settleServers(Json id, const Result<std::vector<Server>>& servers);

// A server as the page receives it: keys in field order, empty texts left out.
Json toJson(const Server& server);

}  // namespace vantrelo::bridge

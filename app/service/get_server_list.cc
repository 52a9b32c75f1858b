// App::GetServerList: the service's game servers as the page shows them. Every call is one fresh
// request; nothing is kept between calls.
#include "app/app.h"
#include "app/http/http_client.h"
#include "app/service/service_records.h"

namespace vantrelo {

Result<std::vector<Server>> App::GetServerList() {
  auto response = http::perform({
      .method = "GET",
      .url = environment_.serviceBaseUrl + "/api/servers",
      .timeout = environment_.serviceTimeout,
  });
  // The cause is dropped on purpose: the page shows this text alone.
  if (!response) return Error{"failed to get serverlist data"};
  if (response->readError) return *response->readError;

  auto entries = service::decodeServerList(response->body);
  if (!entries) return entries.error();
  std::vector<Server> servers;
  servers.reserve(entries->size());
  for (const auto& entry : *entries) servers.push_back(service::toServer(entry));
  return servers;
}

}  // namespace vantrelo

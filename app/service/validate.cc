// App::Validate: reports the hardware identifier and the version text to the service; quits
// with a warning when the service no longer accepts the version.
#include <string>

#include "app/app.h"
#include "app/diag_log.h"
#include "app/http/http_client.h"
#include "app/service/service_records.h"
#include "vantrelo/build_settings.h"

namespace vantrelo {
namespace {

MessageDialog updateWarning() {
  return MessageDialog{
      .type = "warning",
      .title = "Version Validation",
      .message = "Please update your Vantrelo. You can visit: " +
                 std::string(settings::kWebsiteUrl) + " for more details.",
      .buttons = {"OK"},
      .defaultButton = "OK",
      .cancelButton = "",
  };
}

}  // namespace

void App::Validate(const std::string& hwid) {
  auto body = service::encode({.HWID = hwid, .Version = std::string(service::kVersion)});
  if (!body) diagFatal("failed to marshal req err: " + body.error().text);

  auto response = http::perform({
      .method = "POST",
      .url = environment_.serviceBaseUrl + "/api/authenticate",
      .headers = {"Content-Type: application/json"},
      .body = std::move(*body),
      .timeout = environment_.serviceTimeout,
  });
  if (!response) diagFatal("failed to get response err: " + response.error().text);
  if (response->readError) diagFatal("failed to read response err: " + response->readError->text);

  auto answer = service::decodeValidateResponse(response->body);
  if (!answer) diagFatal("failed to unmarshal response err: " + answer.error().text);

  if (!answer->Success) {
    ShellOps* shell;
    {
      std::lock_guard lock(fieldsMutex_);
      isOutDated_ = true;
      shell = ctx_;
    }
    // Without the shell's context (a page call before start-up stored it) there is no window
    // to warn in or to close.
    if (shell) {
      shell->showMessageDialog(updateWarning());
      shell->quit();
    }
  }
  publishValidation(std::move(answer->UUID), !answer->Success);
}

}  // namespace vantrelo

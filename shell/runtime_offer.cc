/*
 * Decides whether the start can go on with the installed web view runtime, leaving the system work
 * to callbacks. ensureRuntime asks before it installs and reads the version again afterwards. The
 * question and the errors both tell a missing runtime (empty version) from an old one.
 */
#include "shell/runtime_offer.h"

#include "shell/webview_channel.h"

namespace vantrelo::shell {
namespace {

std::string missingText(std::string_view installed, std::string_view minimum) {
  if (installed.empty()) return "the WebView2 runtime is not installed";
  return "the WebView2 runtime " + std::string(installed) + " is older than " +
         std::string(minimum);
}

}  // namespace

std::string runtimeQuestion(std::string_view installed, std::string_view minimum) {
  return "Vantrelo shows its window with the Microsoft Edge WebView2 Runtime, version " +
         std::string(minimum) + " or newer" +
         (installed.empty() ? std::string(", which is not installed.")
                            : " (installed: " + std::string(installed) + ").") +
         "\n\nDownload it from Microsoft and install it now?";
}

Status ensureRuntime(const RuntimeOfferSteps& steps, std::string_view minimum) {
  const std::string before = steps.installedVersion();
  // A version that cannot be read as dotted numbers also fails here and leads to the offer.
  if (!before.empty() && isVersionAtLeast(before, minimum)) return ok();
  if (!steps.ask(runtimeQuestion(before, minimum))) return Error{missingText(before, minimum)};
  // A Status that tests true holds an error.
  if (auto failed = steps.install())
    return Error{missingText(before, minimum) + ", and its installation failed: " + failed->text};
  // Success of the installer alone is not enough: the version it left behind must meet the
  // minimum.
  const std::string after = steps.installedVersion();
  if (!after.empty() && isVersionAtLeast(after, minimum)) return ok();
  return Error{missingText(after, minimum) + " after its installation"};
}

}  // namespace vantrelo::shell

#include "shell/windows/system_open.h"

#include <windows.h>

#include <shellapi.h>

#include <cstdio>

#include "shell/outside_address.h"
#include "shell/windows/wide_text.h"

namespace vantrelo::shell::win {

void logRefusedAddress(const std::string& address, std::string_view source, std::string_view why) {
  const std::string shown = addressForLog(address);
  std::fprintf(stderr, "shell: not opening %s (%.*s): %.*s\n", shown.c_str(),
               static_cast<int>(source.size()), source.data(), static_cast<int>(why.size()),
               why.data());
}

void openWithDefaultHandler(const std::string& address, std::string_view source) {
  if (!isOpenableAddress(address))
    return logRefusedAddress(address, source, "only https, http and fivem addresses are opened");
  const std::wstring wide = toWide(address);
  const auto result = reinterpret_cast<INT_PTR>(
      ::ShellExecuteW(nullptr, L"open", wide.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
  // 32 and below are the call's failures.
  if (result <= 32) logRefusedAddress(address, source, "the handler could not be started");
}

}  // namespace vantrelo::shell::win

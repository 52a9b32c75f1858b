// Prints the host names of the build's probe targets, separated by spaces, for the end-to-end
// script.
#include <cstdio>
#include <string_view>

#include "vantrelo/build_settings.h"

int main() {
  const char* separator = "";
  for (std::string_view target : vantrelo::settings::kProbeTargets) {
    target.remove_prefix(target.find("://") + 3);
    std::printf("%s%.*s", separator, static_cast<int>(target.size()), target.data());
    separator = " ";
  }
  std::printf("\n");
  return 0;
}

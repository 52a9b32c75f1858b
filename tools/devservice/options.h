// Command-line options of the development service.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "base/result.h"
#include "vantrelo/build_settings.h"

namespace devservice {

// How a malformed answer is malformed.
enum class Malformed {
  None,
  Empty,      // an empty body
  Html,       // an HTML error page with status 500
  WrongKind,  // valid JSON with a field of the wrong kind
  Truncated,  // a body that ends before its announced length
};

struct Options {
  std::string host{vantrelo::settings::kServiceApiHost};  // 127.0.0.1 in the dev settings
  int port = 4961;                                        // 0: any free port
  std::string acceptedVersion = "1.1.5";
  bool rejectVersion = false;
  bool hostileLinks = false;
  std::chrono::milliseconds delay{0};
  Malformed malformedAuth = Malformed::None;
  Malformed malformedServers = Malformed::None;
};

inline constexpr const char* kUsage =
    "usage: devservice [options]\n"
    "  --host ADDR               address to listen on (default: the build settings' service\n"
    "                            host, 127.0.0.1 in the development settings)\n"
    "  --port N                  port to listen on (default 4961; 0 picks a free one)\n"
    "  --reject-version          answer every validation with success false\n"
    "  --hostile-links           server rows whose links (and one image) are javascript:,\n"
    "                            file:, data: and made-up-scheme addresses\n"
    "  --slow MS                 wait MS milliseconds before every answer\n"
    "  --malformed-auth KIND     malformed /api/authenticate answers\n"
    "  --malformed-servers KIND  malformed /api/servers answers\n"
    "     KIND: empty, html (status 500), wrong-kind, truncated\n";

// The options, or an error text for the user; nullopt asks for the usage text.
vantrelo::Result<std::optional<Options>> parseOptions(int argc, char** argv);

}  // namespace devservice

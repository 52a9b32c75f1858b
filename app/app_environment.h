// What App reaches outside itself. The program uses the defaults (this machine, the build
// settings); tests replace pieces with local servers or scripted parts.
#pragma once

#include <functional>
#include <memory>
#include <string>

namespace vantrelo {

struct AppEnvironment {
  // Base address of the service API, "http://<service api host>:4961" by default.
  std::string serviceBaseUrl;
};

// The environment of the real program.
AppEnvironment defaultEnvironment();

}  // namespace vantrelo

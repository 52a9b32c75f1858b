/*
 * Builds the real program's environment: only the service address is set here, the other fields
 * keep their in-class defaults.
 */
#include "app/app_environment.h"

#include <string>

#include "vantrelo/build_settings.h"

namespace vantrelo {

AppEnvironment defaultEnvironment() {
  AppEnvironment environment;
  environment.serviceBaseUrl = "http://" + std::string(settings::kServiceApiHost) + ":4961";
  return environment;
}

}  // namespace vantrelo

/*
 * Maps a configured cipher name to a VmessSecurity value, with processorHasAes settling the
 * automatic choice.
 */
#include "engine/proxy/vmess_security.h"

#include <string>

namespace vantun::proxy {

// x86 is asked at run time; for ARM the answer is fixed when the code is built.
bool processorHasAes() {
#if defined(__x86_64__) || defined(__i386__)
  return __builtin_cpu_supports("aes") && __builtin_cpu_supports("pclmul");
#elif defined(__aarch64__) && defined(__ARM_FEATURE_AES)
  return true;  // built for cores that have it
#else
  return false;
#endif
}

vantrelo::Result<VmessSecurity> vmessSecurityFromName(std::string_view name) {
  if (name.empty() || name == "auto") {
    return processorHasAes() ? VmessSecurity::aes128Gcm : VmessSecurity::chacha20Poly1305;
  }
  if (name == "aes-128-gcm") return VmessSecurity::aes128Gcm;
  if (name == "chacha20-poly1305") return VmessSecurity::chacha20Poly1305;
  if (name == "none") return VmessSecurity::none;
  // Quotes at most 64 characters, so that a huge value cannot swell the message.
  return vantrelo::Error{"security: unknown value \"" + std::string(name.substr(0, 64)) + "\""};
}

}  // namespace vantun::proxy

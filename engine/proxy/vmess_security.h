// The "security" key of a vmess outbound: which body cipher the request names.
#pragma once

#include <string_view>

#include "base/result.h"
#include "engine/proxy/vmess_header.h"

namespace vantun::proxy {

// "auto" (or empty): AES-128-GCM when the processor has AES instructions, else
// ChaCha20-Poly1305. Also "aes-128-gcm", "chacha20-poly1305", "none" (security 5: v2ray 4.34
// takes it, current servers refuse it as unknown). The document reader accepts the same names.
vantrelo::Result<VmessSecurity> vmessSecurityFromName(std::string_view name);

// Whether AES-GCM runs on dedicated instructions here (x86 AES-NI with carry-less multiply,
// ARMv8 AES); without them ChaCha20-Poly1305 is the faster choice.
bool processorHasAes();

}  // namespace vantun::proxy

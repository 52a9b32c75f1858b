// The machine's hardware identifier: the hardware address of the first network interface, in
// the order the system lists them, that has one.
#pragma once

#include <string>

#include "app/app_environment.h"
#include "base/result.h"

namespace vantrelo {

// Lower-case hexadecimal bytes joined by ':' (e.g. "00:1a:2b:3c:4d:5e"), empty when no interface
// has a hardware address, or the error "hardwareid: <listing error>".
Result<std::string> hardwareId(const InterfaceLister& listInterfaces);

}  // namespace vantrelo

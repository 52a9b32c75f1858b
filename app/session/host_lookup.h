// Name resolution through the system's resolver.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace vantrelo::session {

// Every IP address of `host` in its usual text form ("192.0.2.1", "2001:db8::1"), each once, in
// the resolver's order; or the resolver's error text.
Result<std::vector<std::string>> lookupHost(std::string_view host);

}  // namespace vantrelo::session

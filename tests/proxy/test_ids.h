// The fixed user id of the proxy tests and their fixtures. It is a test value, not a deployment
// secret, but tests still never print it.
#pragma once

#include "engine/proxy/user_id.h"

namespace vantun::proxy::testing {

inline constexpr char kTestUserIdText[] = "6b1f3c2a-5d4e-4f70-9a8b-0c1d2e3f4a5b";

inline UserId testUserId() { return parseUserId(kTestUserIdText).value(); }

}  // namespace vantun::proxy::testing

// Process-wide state of tunnel sessions: the stop signal, the active engine and the watchers.
#pragma once

namespace vantrelo::session {

class SessionState {};

}  // namespace vantrelo::session

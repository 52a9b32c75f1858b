// Which outside navigations that page script started the shell follows. WebView2 documents
// IsUserInitiated of NavigationStarting as true for a user's gesture "as opposed to
// programmatic navigation by page script", so a Join link whose click handler sets the page's
// location may not count as the user's. The page's own script therefore reports every trusted
// click and key press (a message of its own); a script navigation to an outside address is
// followed when such a report comes within a second of it, before or after (the two travel by
// different ways and may arrive in either order). One report lets one navigation through.
// Pure; the backend gives the times.
#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace vantrelo::shell {

class GestureGate {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds kWindow{1000};

  // A trusted click or key press in the page. Returns the address a script navigation asked for
  // just before, to be opened now.
  std::optional<std::string> gesture(Clock::time_point now);

  // A navigation to an outside address that the web view did not count as the user's. True:
  // open it now (a gesture came just before); false: it waits for one (gesture()).
  bool scriptNavigation(std::string address, Clock::time_point now);

 private:
  std::optional<Clock::time_point> gestureAt_;
  std::optional<std::string> waiting_;
  Clock::time_point waitingSince_{};
};

}  // namespace vantrelo::shell

// The rights that the tunnel needs, taken before the window opens.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace vantrelo {

// Nothing when the program goes on to open its window (the arguments may have been adopted);
// otherwise the exit status of a program that ends here, having said why on standard output.
// Windows: without administrator rights, starts the program again through the elevation prompt
// and ends. Linux: the window runs as the user who started it, never as root; the engine's
// rights come from the tunnel helper, started through pkexec (one prompt); a declined or failed
// prompt ends the program.
std::optional<int> acquireTunnelRights(std::vector<std::string>& arguments);

}  // namespace vantrelo

// The command line of the elevated copy. The relaunch starts the program itself through the
// elevation prompt (no shell, no env wrapper, so the prompt names the program), and what the
// copy needs from the user's session travels as arguments of its own in front of the user's:
//
//   <program> --vantrelo-relaunch [--cwd=DIR] [--display=D] [--xauthority=F] -- <user arguments...>
//
// "wayland-display" and "xdg-runtime-dir" are known names too, and are always left out: the
// elevated window draws over X11 and keeps a runtime directory of its own.
//
// Only a copy that the elevation prompt started (it tells so itself, e.g. pkexec's PKEXEC_UID)
// reads them: anything a user types goes after "--", so it can never be taken for one of ours.
// The values are outside input all the same (any user may run the prompt with any arguments)
// and are checked before use (platform/elevation_*.cc).
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantrelo::platform {

inline constexpr std::string_view kRelaunchMarker = "--vantrelo-relaunch";

// The names of the values, without "--" and "=": "cwd", "display", "xauthority",
// "wayland-display", "xdg-runtime-dir".
struct RelaunchArguments {
  std::map<std::string, std::string> values;
  std::vector<std::string> userArguments;
};

// The arguments of the relaunch (program name excluded): the marker, our values, "--", then
// `userArguments` unchanged.
std::vector<std::string> relaunchArguments(const std::map<std::string, std::string>& values,
                                           const std::vector<std::string>& userArguments);

// Reads arguments made by relaunchArguments(). Nothing when they do not start with the marker
// or are not of that form (an unknown name, a value twice, no "--"): they are then the user's.
std::optional<RelaunchArguments> readRelaunchArguments(const std::vector<std::string>& arguments);

}  // namespace vantrelo::platform

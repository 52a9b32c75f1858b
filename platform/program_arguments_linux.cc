/*
 * Copies argv[1] onward; the early return keeps argc 0 from forming a reversed range.
 */
#include "platform/program_arguments.h"

namespace vantrelo::platform {

std::vector<std::string> programArguments(int argc, char** argv) {
  if (argc <= 1 || argv == nullptr) return {};
  return std::vector<std::string>(argv + 1, argv + argc);
}

}  // namespace vantrelo::platform

// Windows has no per-process limit on sockets to raise.
#include "engine/io/descriptor_limit.h"

namespace vantun {

std::optional<uint64_t> raiseDescriptorLimit() { return std::nullopt; }

std::optional<uint64_t> descriptorLimit() { return std::nullopt; }

}  // namespace vantun

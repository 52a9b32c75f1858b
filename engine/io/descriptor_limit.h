// Lets the process hold as many descriptors as the system allows it: every relayed connection
// costs two.
#pragma once

#include <cstdint>
#include <optional>

namespace vantun {

// The new limit when it was raised; nullopt when it already was as high as allowed.
std::optional<uint64_t> raiseDescriptorLimit();

}  // namespace vantun

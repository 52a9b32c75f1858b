// Lets the process hold as many descriptors as the system allows it: every relayed connection
// costs two.
#pragma once

#include <cstdint>
#include <optional>

namespace vantun {

// Raises the limit as far as the system lets this process: to the hard limit, and as root
// (Linux) past it, up to the most the system gives any process (fs.nr_open). The new limit when
// it was raised; nullopt when it already was as high as allowed.
std::optional<uint64_t> raiseDescriptorLimit();

// How many descriptors the process may hold now; nullopt where no such limit applies.
std::optional<uint64_t> descriptorLimit();

}  // namespace vantun

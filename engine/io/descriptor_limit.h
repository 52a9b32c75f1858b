// Lets the process hold as many descriptors as the system allows it: every relayed connection
// costs two.
#pragma once

namespace vantun {

void raiseDescriptorLimit();

}  // namespace vantun

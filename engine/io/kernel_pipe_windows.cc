#include "engine/io/kernel_pipe.h"

namespace vantun {

// Windows has no socket-to-socket pipe the relay could use; it copies.
std::unique_ptr<KernelPipe> KernelPipe::open() { return nullptr; }

}  // namespace vantun

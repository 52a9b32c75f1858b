// Windows has no program on Wintun's way out: every packet takes the device's reader.
#include "engine/stack/kernel_translation.h"

namespace vantun {

vantrelo::Result<std::unique_ptr<KernelTranslation>> KernelTranslation::load(int device,
                                                                             size_t ipOffset) {
  (void)device, (void)ipOffset;
  return vantrelo::Error{"stack: this system translates no segments itself"};
}

}  // namespace vantun

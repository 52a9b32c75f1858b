// The tunnel engine's public face: read a document, create an instance, start it, close it.
#pragma once

#include <memory>
#include <string_view>

#include "base/result.h"
#include "engine/context.h"
#include "engine/options.h"

namespace vantun {

// The engine's product name, as it appears in the texts of its callers.
inline constexpr std::string_view kProductName = "vantun";

// Reads a configuration document into an options record, or names what is wrong with it.
vantrelo::Result<Options> readOptions(std::string_view document);

// A running (or runnable) engine. Close undoes whatever start did; it is safe to call twice and
// from any thread.
class Instance {
 public:
  virtual ~Instance() = default;
  // On error the instance has already closed itself.
  virtual vantrelo::Status start() = 0;
  virtual vantrelo::Status close() = 0;
};

// Checks the options and makes an instance bound to `context`; allocates nothing on the system.
vantrelo::Result<std::unique_ptr<Instance>> createInstance(Options options,
                                                           std::shared_ptr<Context> context);

}  // namespace vantun

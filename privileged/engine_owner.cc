/*
 * Turns requests into calls on a single engine instance and their outcomes into replies. The
 * context and the instance are set and reset as a pair, and started_ is true only while an
 * instance that started successfully is held.
 */
#include "privileged/engine_owner.h"

#include "privileged/variant_options.h"

namespace vantrelo::helper {

EngineOwner::~EngineOwner() { (void)close(); }

Reply EngineOwner::handle(const Request& request) {
  if (const auto* asked = std::get_if<Create>(&request)) return create(asked->variant);
  if (std::holds_alternative<Start>(request)) return start();
  // What remains is Stop. Without an instance close() has nothing to do, so the reply is still
  // Done.
  if (auto failed = close()) return Failed{failed->text};
  return Done{};
}

Reply EngineOwner::create(std::size_t variant) {
  if (instance_) return Failed{std::string(kInstanceExists)};
  auto options = variantOptions(variant);
  if (!options) return Failed{options.error().text};
  auto context = vantun::Context::make();
  auto created = vantun::createInstance(std::move(*options), context);
  if (!created) return Failed{created.error().text};
  // Members are set only after creation succeeded, so a failure leaves the owner empty and ready
  // for another Create.
  context_ = std::move(context);
  instance_ = std::move(created).value();
  started_ = false;
  return Done{};
}

Reply EngineOwner::start() {
  if (!instance_) return Failed{std::string(kNoInstance)};
  if (started_) return Failed{std::string(kAlreadyStarted)};
  if (auto failed = instance_->start()) {
    // A failed start has closed the instance: it is gone, and a new Create may follow.
    instance_.reset();
    context_.reset();
    return Failed{failed->text};
  }
  started_ = true;
  return Done{};
}

Status EngineOwner::close() {
  if (!instance_) return ok();
  // Cancelled before closing, while both objects still exist. The reset follows even when closing
  // failed.
  context_->cancel();
  Status closed = instance_->close();
  instance_.reset();
  context_.reset();
  started_ = false;
  return closed;
}

}  // namespace vantrelo::helper

// The router until rules exist: every connection goes to the route's final outbound.
#pragma once

#include "engine/router/router.h"

namespace vantun {

class FinalRouter final : public Router {
 public:
  explicit FinalRouter(Outbound& final) : final_(final) {}
  Outbound& route(Metadata&) override { return final_; }

 private:
  Outbound& final_;
};

}  // namespace vantun

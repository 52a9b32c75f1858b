// The router until rules are matched: every connection goes to the route's final outbound. The
// rules' process names are already known, so the owner is looked up as they will need it.
#pragma once

#include <algorithm>
#include <string>
#include <vector>

#include "engine/router/router.h"

namespace vantun {

class FinalRouter final : public Router {
 public:
  explicit FinalRouter(Outbound& final, std::vector<std::string> processNames = {})
      : final_(final), processNames_(std::move(processNames)) {}
  Outbound& route(Metadata&) override { return final_; }
  bool needsProcess() const override { return !processNames_.empty(); }
  bool wantsProcessName(std::string_view name) const override {
    return std::find(processNames_.begin(), processNames_.end(), name) != processNames_.end();
  }

 private:
  Outbound& final_;
  std::vector<std::string> processNames_;
};

}  // namespace vantun

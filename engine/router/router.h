// Chooses the outbound for each connection and packet flow.
#pragma once

#include <string_view>

#include "engine/flow/metadata.h"
#include "engine/outbound/outbound.h"

namespace vantun {

class Router {
 public:
  // The outbound chosen, and the index of the rule that chose it (-1: the final outbound).
  struct Decision {
    Outbound& outbound;
    int rule = -1;
  };

  virtual ~Router() = default;
  // The outbound for this connection or flow. Called on the event loop; must not block.
  virtual Outbound& route(Metadata& metadata) = 0;
  virtual Decision decide(Metadata& metadata) { return {route(metadata), -1}; }

  // True when some rule matches the owning process: it is then looked up (off the loop) and
  // set in the metadata before route() is called.
  virtual bool needsProcess() const { return false; }
  // True when routing `metadata` reaches a rule that matches the owning process: no earlier
  // rule decides without it.
  virtual bool needsProcessFor(const Metadata&) const { return needsProcess(); }
  // True for an executable name that some rule names; of several processes holding a socket the
  // lookup prefers one so named. Called from the lookup's thread.
  virtual bool wantsProcessName(std::string_view) const { return false; }
};

}  // namespace vantun

// Chooses the outbound for each connection and packet flow.
#pragma once

#include <string_view>

#include "engine/outbound/outbound.h"
#include "engine/router/metadata.h"

namespace vantun {

class Router {
 public:
  virtual ~Router() = default;
  // The outbound for this connection or flow. Called on the event loop; must not block.
  virtual Outbound& route(Metadata& metadata) = 0;

  // True when some rule matches the owning process: it is then looked up (off the loop) and
  // set in the metadata before route() is called.
  virtual bool needsProcess() const { return false; }
  // True for an executable name that some rule names; of several processes holding a socket the
  // lookup prefers one so named. Called from the lookup's thread.
  virtual bool wantsProcessName(std::string_view) const { return false; }
};

}  // namespace vantun

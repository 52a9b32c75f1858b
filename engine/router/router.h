// Chooses the outbound for each connection and packet flow.
#pragma once

#include "engine/outbound/outbound.h"
#include "engine/router/metadata.h"

namespace vantun {

class Router {
 public:
  virtual ~Router() = default;
  // The outbound for this connection or flow. Rules may ask `metadata` for the owning process.
  virtual Outbound& route(Metadata& metadata) = 0;
};

}  // namespace vantun

/*
 * Picks the concrete outbound class by comparing the entry's type string with each known name in
 * turn, and passes on just the services that class takes.
 */
#include "engine/outbound/outbound_factory.h"

#include "engine/outbound/block.h"
#include "engine/outbound/direct.h"
#include "engine/outbound/unavailable.h"
#include "engine/outbound/vless.h"
#include "engine/outbound/vmess.h"

namespace vantun {

std::unique_ptr<Outbound> makeOutbound(const OutboundOptions& options,
                                       const OutboundServices& services) {
  if (options.type == "direct")
    return std::make_unique<DirectOutbound>(options.tag, services.io, services.policy,
                                            &services.logger);
  if (options.type == "vless") return std::make_unique<VlessOutbound>(options, services);
  if (options.type == "vmess") return std::make_unique<VmessOutbound>(options, services);
  if (options.type == "block") return std::make_unique<BlockOutbound>(options.tag);
  // The empty case is tested first because calling an empty std::function throws; a "dns" entry
  // then falls through to the unavailable outbound.
  if (options.type == "dns" && services.makeDnsOutbound)
    return services.makeDnsOutbound(options.tag);
  return std::make_unique<UnavailableOutbound>(options.tag, options.type);
}

}  // namespace vantun

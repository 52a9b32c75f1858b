/*
 * Builds, reads and adjusts one variant's document, stopping at the first step that fails and
 * handing back that step's error.
 */
#include "privileged/variant_options.h"

#include "configs/config_pieces.h"
#include "engine/engine.h"

namespace vantrelo::helper {

Status prepareVariantOptions(vantun::Options& options) {
  if (options.outbounds.empty()) return fail("configuration has no outbound");
  if (options.inbounds.empty()) return fail("configuration has no inbound");
  if (options.dns.rules.empty() || options.dns.rules[0].domain.empty()) {
    return fail("configuration has no domain in its first dns rule");
  }
  const vantun::OutboundOptions& proxy = options.outbounds[0];
  if (proxy.type != "vless" && proxy.type != "vmess") return fail("unsupported operation");
  // All checks precede this single write, so a failure changes nothing.
  options.dns.rules[0].domain[0] = proxy.server;
  return ok();
}

Result<vantun::Options> variantOptions(std::size_t index) {
  if (index >= configs::kVariantCount) return Error{"no such variant"};
  auto options = vantun::readOptions(configs::buildDocument(index, ""));
  if (!options) return options.error();
  // A Status tests true when it holds an error, the reverse of the Result tested above.
  if (auto failed = prepareVariantOptions(*options)) return *failed;
  return options;
}

}  // namespace vantrelo::helper

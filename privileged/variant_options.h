// The engine options of one proxy variant, as both sides need them: the program reads the
// document to check it and trace its server, the helper reads it again to make the engine from
// it. Both apply the same checks and the same change here.
#pragma once

#include <cstddef>

#include "base/result.h"
#include "engine/options.h"

namespace vantrelo::helper {

// Checks that the options hold what the connection procedure reads and changes (an outbound, an
// inbound, a first DNS rule with a domain; a "vless" or "vmess" first outbound), then points the
// first DNS rule's first domain at the proxy server, so lookups of the proxy's own name go to the
// directly reached resolver. On error the options are unchanged.
Status prepareVariantOptions(vantun::Options& options);

// Variant `index`'s document as the pieces compiled into this program make it (no session id
// enters it), read by the engine's reader and prepared as above.
Result<vantun::Options> variantOptions(std::size_t index);

}  // namespace vantrelo::helper

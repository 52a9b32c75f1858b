// Third pass of the document reader: the value tree into the typed options record.
#pragma once

#include "base/result.h"
#include "engine/config/json_tree.h"
#include "engine/options.h"

namespace vantun::config {

// Reads every key into its field. Refuses, naming the key path: a key the engine does not know
// (at any depth; which keys an inbound, outbound or transport takes depends on its type), a key
// given twice, a value of the wrong JSON type or outside its field's range, and a comma before
// the closing bracket of a list inside an inbound, outbound or rule object. A key whose value is
// a list also takes a single value. Bad values are quoted, a `uuid` value never.
vantrelo::Result<Options> decodeOptions(const JsonValue& root);

}  // namespace vantun::config

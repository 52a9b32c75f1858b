// The connection log's line for one routing decision: network, source, destination, what
// sniffing learned, the owner when it was looked up, the rule and the outbound. Holds nothing
// secret: no outbound's settings, only its tag.
#pragma once

#include <string>

#include "engine/router/router.h"

namespace vantun {

inline std::string routeLine(const Metadata& metadata, const Router::Decision& decision) {
  std::string line = metadata.describe();
  if (!metadata.protocol.empty()) {
    line += " [" + metadata.protocol;
    if (!metadata.domain.empty()) line += ' ' + metadata.domain;
    line += ']';
  }
  if (const ProcessInfo* process = metadata.process())
    line += " process " + process->name + " (" + std::to_string(process->pid) + ')';
  line += decision.rule < 0 ? std::string(" final") : " rule " + std::to_string(decision.rule + 1);
  line += " => " + decision.outbound.tag();
  return line;
}

}  // namespace vantun

// Copies bytes both ways between two streams until both directions have ended. An end of stream
// on one side becomes a half close on the other; an error on either side aborts both.
#pragma once

#include "engine/io/stream.h"

namespace vantun {

Task<void> relay(Stream& a, Stream& b);

}  // namespace vantun

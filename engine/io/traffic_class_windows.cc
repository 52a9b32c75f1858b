// Windows ignores IP_TOS from applications; a mark there needs the qWAVE flow API, which wants
// a connected socket, while a flow's direct socket talks to several peers. Left unmarked.
#include "engine/io/traffic_class.h"

namespace vantun {

vantrelo::Status setDscp(SocketHandle, uint8_t) { return vantrelo::ok(); }

}  // namespace vantun

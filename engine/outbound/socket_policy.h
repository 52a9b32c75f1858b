// How the engine's own sockets leave the machine without re-entering the device: bound to the
// default physical interface (auto_detect_interface) and carrying the engine's routing mark
// (auto_route). Updated from the default-interface monitor while sockets are being made; read
// from any thread.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "base/result.h"
#include "engine/io/socket_handle.h"

namespace vantun {

class SocketPolicy {
 public:
  void setInterface(int index, std::string name) {
    std::lock_guard lock(mutex_);
    interfaceIndex_ = index;
    interfaceName_ = std::move(name);
  }
  void setMark(uint32_t mark) {
    std::lock_guard lock(mutex_);
    mark_ = mark;
  }
  // Applies the policy to a fresh socket, before it connects or sends.
  vantrelo::Status apply(SocketHandle socket) const;

 private:
  mutable std::mutex mutex_;
  int interfaceIndex_ = 0;  // 0: not bound
  std::string interfaceName_;
  uint32_t mark_ = 0;  // 0: none
};

}  // namespace vantun

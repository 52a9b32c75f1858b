// What differs between the proxy protocols on a stream: the response header the server puts in
// front of its data, and whether the body travels as it is (VLESS) or in sealed chunks (VMess).
#pragma once

#include <cstddef>
#include <optional>
#include <span>

#include "base/result.h"
#include "engine/proxy/bytes.h"

namespace vantun {

class ProxyCodec {
 public:
  virtual ~ProxyCodec() = default;

  // The response header at the start of `bytes`: its size, nullopt while incomplete.
  virtual vantrelo::Result<std::optional<size_t>> openHead(proxy::ByteView bytes) = 0;

  // True: the body is the application's bytes unchanged, in both directions.
  virtual bool plain() const = 0;

  // Sealed bodies only.
  virtual void seal(proxy::ByteView plaintext, proxy::Bytes& out) = 0;
  virtual void sealEnd(proxy::Bytes& out) = 0;
  struct Piece {
    std::span<uint8_t> plaintext;  // inside the input, opened in place
    size_t size = 0;               // input used
    bool end = false;
  };
  // One chunk from the start of `bytes`; nullopt while incomplete.
  virtual vantrelo::Result<std::optional<Piece>> open(std::span<uint8_t> bytes) = 0;
};

}  // namespace vantun

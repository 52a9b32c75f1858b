// The VMess length mask: SHAKE128 seeded with the direction's IV, read two bytes per chunk.
// OpenSSL 3.0 has no incremental squeeze (EVP_DigestSqueeze came in 3.3), so the stream is
// produced with EVP_DigestFinalXOF from a copy of the seeded context, twice as long each time
// it runs out: linear work overall, two bytes of memory per chunk so far.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include <openssl/evp.h>

#include "engine/proxy/bytes.h"

namespace vantun::proxy {

class ShakeMask {
 public:
  explicit ShakeMask(ByteView seed);

  uint16_t next();

 private:
  struct Free {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
  };
  void refill();

  std::unique_ptr<EVP_MD_CTX, Free> seeded_;
  Bytes stream_;
  size_t at_ = 0;
};

}  // namespace vantun::proxy

// Arbitrary bytes as the start of a TLS stream.
#include <cstddef>
#include <cstdint>

#include "engine/fuzz/fuzz_checks.h"
#include "engine/sniff/tls_sniffer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vantun::fuzz::checkStable(&vantun::sniff::sniffTls, {data, size});
  return 0;
}

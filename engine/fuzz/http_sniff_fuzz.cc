// Arbitrary bytes as the start of an HTTP/1.x stream.
#include <cstddef>
#include <cstdint>

#include "engine/fuzz/fuzz_checks.h"
#include "engine/sniff/http_sniffer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vantun::fuzz::checkStable(&vantun::sniff::sniffHttp, {data, size});
  return 0;
}

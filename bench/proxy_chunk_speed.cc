// Speed of the VMess body chunks and headers on one core: 64 KiB writes sealed and opened per
// direction with one cipher context each, and request headers sealed per second of CPU time. Built
// and run by bench/proxy-chunks.sh; prints a table, asserts nothing.
#include <time.h>

#include <cstdio>
#include <cstdlib>

#include "engine/proxy/vmess_chunk.h"
#include "engine/proxy/vmess_header.h"

using namespace vantun::proxy;
namespace {

// CPU time of this thread: the machine is shared, so wall time would measure the neighbours.
double now() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

void chunks(const char* name, VmessSecurity security) {
  const Key16 key{1, 2, 3}, iv{4, 5, 6};
  constexpr size_t kWrite = 64 * 1024;
  constexpr size_t kTotal = size_t{1} << 30;  // 1 GiB through each side
  Bytes plain(kWrite, 0x5a);
  VmessChunkSealer sealer(security, key, iv);
  VmessChunkOpener opener(security, key, iv);
  Bytes wire;
  wire.reserve(sealer.sealedSize(kWrite));
  double sealTime = 0, openTime = 0;
  for (size_t done = 0; done < kTotal; done += kWrite) {
    wire.clear();
    double start = now();
    sealer.seal(plain, wire);
    sealTime += now() - start;
    start = now();
    std::span<uint8_t> rest(wire);
    while (!rest.empty()) {
      auto chunk = opener.open(rest);
      if (!chunk || !chunk->has_value()) std::abort();
      rest = rest.subspan(chunk->value().size);
    }
    openTime += now() - start;
  }
  double mib = static_cast<double>(kTotal) / (1 << 20);
  std::printf("%-20s seal %7.0f MiB/s   open %7.0f MiB/s\n", name, mib / sealTime, mib / openTime);
}

}  // namespace

int main() {
  chunks("aes-128-gcm", VmessSecurity::aes128Gcm);
  chunks("chacha20-poly1305", VmessSecurity::chacha20Poly1305);
  chunks("none", VmessSecurity::none);
  Key16 cmdKey = vmessCmdKey(UserId{});
  constexpr int kHeaders = 20000;
  double start = now();
  for (int i = 0; i < kHeaders; ++i) {
    Bytes out;
    sealNewVmessRequest(out, cmdKey, VmessCommand::tcp, Destination::ipv4(0xc6120001, 443),
                        VmessSecurity::aes128Gcm);
  }
  std::printf("request headers      %7.0f per second\n", kHeaders / (now() - start));
  return 0;
}

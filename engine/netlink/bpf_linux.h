// The bpf(2) calls the engine's programs need: load one, run it once on a packet for a test, and
// the raw call for maps and links. The programs themselves are written out where they are used.
#pragma once

#include <linux/bpf.h>

#include <cstdint>
#include <span>
#include <vector>

#include "base/result.h"

namespace vantun::bpf {

// bpf(2) with `attributes`; -1 and errno on failure.
long call(int command, bpf_attr& attributes);

// One instruction of a program.
constexpr bpf_insn instruction(uint8_t code, uint8_t dst, uint8_t src, int16_t off, int32_t imm) {
  bpf_insn made{};
  made.code = code;
  made.dst_reg = dst & 0xf;
  made.src_reg = src & 0xf;
  made.off = off;
  made.imm = imm;
  return made;
}

// The address of `p` as the system's attribute structures carry it.
inline uint64_t address(const void* p) { return reinterpret_cast<uintptr_t>(p); }

// Loads `code` as a program of `type`; the caller owns the descriptor returned. `what` names it
// in the error.
vantrelo::Result<int> loadProgram(bpf_prog_type type, std::span<const bpf_insn> code,
                                  const char* what);

// One run of `program` on `frame` (an Ethernet frame, as a test run takes it): what it returned
// and, when `out` is given, the bytes it left (resized to them).
vantrelo::Result<uint32_t> testRun(int program, std::span<const uint8_t> frame,
                                   std::vector<uint8_t>* out, const char* what);

}  // namespace vantun::bpf

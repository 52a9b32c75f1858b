// A dozen instructions written out by hand and loaded with bpf(2): a loader library would be
// far larger than the program.
#include <linux/bpf.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <vector>

#include "engine/netlink/netlink_linux.h"
#include "engine/tun/queue_steering.h"

namespace vantun {

namespace {

constexpr bpf_insn instruction(uint8_t code, uint8_t dst, uint8_t src, int16_t off, int32_t imm) {
  bpf_insn made{};
  made.code = code;
  made.dst_reg = dst & 0xf;
  made.src_reg = src & 0xf;
  made.off = off;
  made.imm = imm;
  return made;
}

// A byte of the packet at `offset` from its IP header into r0; a packet too short ends the
// program with 0 (queue 0).
constexpr bpf_insn loadByte(int32_t offset) {
  return instruction(BPF_LD | BPF_ABS | BPF_B, 0, 0, 0, offset);
}
constexpr bpf_insn jumpIfEqual(int32_t value, int16_t skip) {
  return instruction(BPF_JMP | BPF_JEQ | BPF_K, BPF_REG_0, 0, skip, value);
}
constexpr bpf_insn jump(int16_t skip) { return instruction(BPF_JMP | BPF_JA, 0, 0, skip, 0); }
constexpr bpf_insn returnValue(int32_t value) {
  return instruction(BPF_ALU64 | BPF_MOV | BPF_K, BPF_REG_0, 0, 0, value);
}
constexpr bpf_insn exitProgram() { return instruction(BPF_JMP | BPF_EXIT, 0, 0, 0, 0); }

constexpr int32_t kUdp = 17;
constexpr int32_t kIpv4ProtocolOffset = 9;
constexpr int32_t kIpv6NextHeaderOffset = 6;

constexpr std::array kProgram = {
    // Packet loads take the packet from r6.
    instruction(BPF_ALU64 | BPF_MOV | BPF_X, BPF_REG_6, BPF_REG_1, 0, 0),
    loadByte(0),
    instruction(BPF_ALU64 | BPF_RSH | BPF_K, BPF_REG_0, 0, 0, 4),  // the IP version
    jumpIfEqual(6, 2),
    loadByte(kIpv4ProtocolOffset),
    jump(1),
    loadByte(kIpv6NextHeaderOffset),
    jumpIfEqual(kUdp, 2),
    returnValue(static_cast<int32_t>(kBulkQueue)),
    exitProgram(),
    returnValue(static_cast<int32_t>(kDatagramQueue)),
    exitProgram(),
};

long bpf(int command, bpf_attr& attributes) {
  return ::syscall(__NR_bpf, command, &attributes, sizeof attributes);
}

uint64_t pointer(const void* p) { return reinterpret_cast<uintptr_t>(p); }

}  // namespace

vantrelo::Result<int> loadQueueSteering() {
  static constexpr char kLicense[] = "GPL";
  bpf_attr attributes;
  std::memset(&attributes, 0, sizeof attributes);
  attributes.prog_type = BPF_PROG_TYPE_SOCKET_FILTER;
  attributes.insns = pointer(kProgram.data());
  attributes.insn_cnt = static_cast<uint32_t>(kProgram.size());
  attributes.license = pointer(kLicense);
  long fd = bpf(BPF_PROG_LOAD, attributes);
  if (fd < 0) return netlink::systemError("tun: queue steering program", errno);
  return static_cast<int>(fd);
}

vantrelo::Result<uint32_t> runQueueSteering(int program, std::span<const uint8_t> packet) {
  // A test run takes an Ethernet frame and hands the program what follows its header, as the
  // device does.
  std::vector<uint8_t> frame(14, 0);
  bool v6 = !packet.empty() && packet[0] >> 4 == 6;
  frame[12] = v6 ? 0x86 : 0x08;
  frame[13] = v6 ? 0xdd : 0x00;
  frame.insert(frame.end(), packet.begin(), packet.end());
  bpf_attr attributes;
  std::memset(&attributes, 0, sizeof attributes);
  attributes.test.prog_fd = static_cast<uint32_t>(program);
  attributes.test.data_in = pointer(frame.data());
  attributes.test.data_size_in = static_cast<uint32_t>(frame.size());
  attributes.test.repeat = 1;
  if (bpf(BPF_PROG_TEST_RUN, attributes) != 0)
    return netlink::systemError("tun: queue steering test run", errno);
  return attributes.test.retval;
}

}  // namespace vantun

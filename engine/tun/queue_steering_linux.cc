// A dozen instructions written out by hand and loaded with bpf(2): a loader library would be
// far larger than the program.
#include <array>
#include <vector>

#include "engine/netlink/bpf_linux.h"
#include "engine/tun/queue_steering.h"

namespace vantun {

namespace {

using bpf::instruction;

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

}  // namespace

vantrelo::Result<int> loadQueueSteering() {
  return bpf::loadProgram(BPF_PROG_TYPE_SOCKET_FILTER, kProgram, "tun: queue steering program");
}

vantrelo::Result<uint32_t> runQueueSteering(int program, std::span<const uint8_t> packet) {
  // A test run takes an Ethernet frame and hands the program what follows its header, as the
  // device does.
  std::vector<uint8_t> frame(14, 0);
  bool v6 = !packet.empty() && packet[0] >> 4 == 6;
  frame[12] = v6 ? 0x86 : 0x08;
  frame[13] = v6 ? 0xdd : 0x00;
  frame.insert(frame.end(), packet.begin(), packet.end());
  return bpf::testRun(program, frame, nullptr, "tun: queue steering");
}

}  // namespace vantun

// The translation program: about eighty instructions written out here and loaded with bpf(2), as
// the queue steering program is; a loader library and a second compiler would be far larger
// than it. Its table is a hash map from a segment's ends, the twelve bytes of the packet at
// offset 12 of its IPv4 header (source and destination address, source and destination port,
// in network order), to the twelve bytes that replace them.
#include <arpa/inet.h>
#include <linux/if_ether.h>
#include <linux/pkt_cls.h>
#include <linux/pkt_sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <utility>

#include "engine/netlink/bpf_linux.h"
#include "engine/netlink/netlink_linux.h"
#include "engine/stack/kernel_translation.h"

namespace vantun {

namespace {

// Newer than the system headers this builds with (Linux 6.1): the values of Linux 6.6's
// enum bpf_attach_type.
constexpr uint32_t kTcxEgress = 47;
// A TCX program's verdict that lets the packet go on as if no program were there.
constexpr int32_t kTcxNext = -1;

constexpr size_t kEndsOffset = 12;  // in the IPv4 header: source, destination address
constexpr size_t kEndsSize = 12;    // and the two ports right after a 20-byte header
constexpr size_t kLoaded = 40;      // IPv4 header without options, and TCP's first 20 bytes

// Instructions with named forward jumps: each jump to a label is patched once the label is
// placed.
class Assembler {
 public:
  enum Label { pass, drop, labelCount };

  void emit(uint8_t code, uint8_t dst, uint8_t src, int16_t off, int32_t imm) {
    code_.push_back(bpf::instruction(code, dst, src, off, imm));
  }
  void move(uint8_t dst, int32_t value) { emit(BPF_ALU64 | BPF_MOV | BPF_K, dst, 0, 0, value); }
  void moveRegister(uint8_t dst, uint8_t src) { emit(BPF_ALU64 | BPF_MOV | BPF_X, dst, src, 0, 0); }
  void add(uint8_t dst, int32_t value) { emit(BPF_ALU64 | BPF_ADD | BPF_K, dst, 0, 0, value); }
  void bitAnd(uint8_t dst, int32_t value) { emit(BPF_ALU64 | BPF_AND | BPF_K, dst, 0, 0, value); }
  // dst = the stack frame's address `offset` (negative).
  void stackAddress(uint8_t dst, int32_t offset) {
    moveRegister(dst, BPF_REG_10);
    add(dst, offset);
  }
  void loadStack(uint8_t size, uint8_t dst, int16_t offset) {
    emit(BPF_LDX | BPF_MEM | size, dst, BPF_REG_10, offset, 0);
  }
  void loadMap(uint8_t dst, int fd) {
    emit(BPF_LD | BPF_DW | BPF_IMM, dst, BPF_PSEUDO_MAP_FD, 0, fd);
    emit(0, 0, 0, 0, 0);
  }
  void call(int32_t helper) { emit(BPF_JMP | BPF_CALL, 0, 0, 0, helper); }
  void exit() { emit(BPF_JMP | BPF_EXIT, 0, 0, 0, 0); }
  void jumpIf(uint8_t op, uint8_t reg, int32_t value, Label to) {
    jumps_[to].push_back(code_.size());
    emit(BPF_JMP | op | BPF_K, reg, 0, 0, value);
  }
  void place(Label label) {
    for (size_t at : jumps_[label]) code_[at].off = static_cast<int16_t>(code_.size() - at - 1);
    jumps_[label].clear();
  }
  const std::vector<bpf_insn>& code() const { return code_; }

 private:
  std::vector<bpf_insn> code_;
  std::array<std::vector<size_t>, labelCount> jumps_;
};

std::vector<bpf_insn> assemble(int table, int device, int32_t ipOffset) {
  Assembler a;
  using L = Assembler::Label;
  // The packet's first 40 bytes from its IP header go on the stack at r10-40.
  constexpr int16_t kFrame = -static_cast<int16_t>(kLoaded);
  constexpr int16_t kEnds = kFrame + static_cast<int16_t>(kEndsOffset);
  constexpr int16_t kPorts = kEnds + 8;
  a.moveRegister(BPF_REG_6, BPF_REG_1);  // the packet, kept across helper calls
  a.moveRegister(BPF_REG_1, BPF_REG_6);
  a.move(BPF_REG_2, ipOffset);
  a.stackAddress(BPF_REG_3, kFrame);
  a.move(BPF_REG_4, kLoaded);
  a.call(BPF_FUNC_skb_load_bytes);
  a.jumpIf(BPF_JNE, BPF_REG_0, 0, L::pass);  // shorter than that
  // IPv4 without options, TCP, not a fragment.
  a.loadStack(BPF_B, BPF_REG_1, kFrame + 0);
  a.jumpIf(BPF_JNE, BPF_REG_1, 0x45, L::pass);
  a.loadStack(BPF_B, BPF_REG_1, kFrame + 9);
  a.jumpIf(BPF_JNE, BPF_REG_1, IPPROTO_TCP, L::pass);
  a.loadStack(BPF_H, BPF_REG_1, kFrame + 6);  // flags and fragment offset, as stored
  a.bitAnd(BPF_REG_1, static_cast<int32_t>(htons(0x3fff)));
  a.jumpIf(BPF_JNE, BPF_REG_1, 0, L::pass);
  // SYN and RST change a connection's state in the engine's table: they go to the reader.
  a.loadStack(BPF_B, BPF_REG_1, kFrame + 20 + 13);
  a.bitAnd(BPF_REG_1, 0x02 | 0x04);
  a.jumpIf(BPF_JNE, BPF_REG_1, 0, L::pass);
  a.loadMap(BPF_REG_1, table);
  a.stackAddress(BPF_REG_2, kEnds);
  a.call(BPF_FUNC_map_lookup_elem);
  a.jumpIf(BPF_JEQ, BPF_REG_0, 0, L::pass);
  a.moveRegister(BPF_REG_7, BPF_REG_0);  // the replacement ends
  // The addresses: the IP header's checksum and the TCP pseudo-header's.
  a.stackAddress(BPF_REG_1, kEnds);
  a.move(BPF_REG_2, 8);
  a.moveRegister(BPF_REG_3, BPF_REG_7);
  a.move(BPF_REG_4, 8);
  a.move(BPF_REG_5, 0);
  a.call(BPF_FUNC_csum_diff);
  a.moveRegister(BPF_REG_8, BPF_REG_0);
  a.moveRegister(BPF_REG_1, BPF_REG_6);
  a.move(BPF_REG_2, ipOffset + 10);
  a.move(BPF_REG_3, 0);
  a.moveRegister(BPF_REG_4, BPF_REG_8);
  a.move(BPF_REG_5, 0);
  a.call(BPF_FUNC_l3_csum_replace);
  a.jumpIf(BPF_JNE, BPF_REG_0, 0, L::drop);
  a.moveRegister(BPF_REG_1, BPF_REG_6);
  a.move(BPF_REG_2, ipOffset + 20 + 16);
  a.move(BPF_REG_3, 0);
  a.moveRegister(BPF_REG_4, BPF_REG_8);
  a.move(BPF_REG_5, BPF_F_PSEUDO_HDR);
  a.call(BPF_FUNC_l4_csum_replace);
  a.jumpIf(BPF_JNE, BPF_REG_0, 0, L::drop);
  // The ports: in the TCP checksum itself (a pending one leaves them to the system).
  a.stackAddress(BPF_REG_1, kPorts);
  a.move(BPF_REG_2, 4);
  a.moveRegister(BPF_REG_3, BPF_REG_7);
  a.add(BPF_REG_3, 8);
  a.move(BPF_REG_4, 4);
  a.move(BPF_REG_5, 0);
  a.call(BPF_FUNC_csum_diff);
  a.moveRegister(BPF_REG_4, BPF_REG_0);
  a.moveRegister(BPF_REG_1, BPF_REG_6);
  a.move(BPF_REG_2, ipOffset + 20 + 16);
  a.move(BPF_REG_3, 0);
  a.move(BPF_REG_5, 0);
  a.call(BPF_FUNC_l4_csum_replace);
  a.jumpIf(BPF_JNE, BPF_REG_0, 0, L::drop);
  a.moveRegister(BPF_REG_1, BPF_REG_6);
  a.move(BPF_REG_2, ipOffset + static_cast<int32_t>(kEndsOffset));
  a.moveRegister(BPF_REG_3, BPF_REG_7);
  a.move(BPF_REG_4, kEndsSize);
  // The flow hash was of the old ends: the receiving side computes the new one's.
  a.move(BPF_REG_5, BPF_F_INVALIDATE_HASH);
  a.call(BPF_FUNC_skb_store_bytes);
  a.jumpIf(BPF_JNE, BPF_REG_0, 0, L::drop);
  // Back into the device, as if it had arrived there.
  a.move(BPF_REG_1, device);
  a.move(BPF_REG_2, BPF_F_INGRESS);
  a.call(BPF_FUNC_redirect);
  a.exit();
  a.place(L::pass);
  a.move(BPF_REG_0, kTcxNext);
  a.exit();
  // Checksums half updated: the segment is lost rather than sent wrong (TCP sends it again).
  a.place(L::drop);
  a.move(BPF_REG_0, TC_ACT_SHOT);
  a.exit();
  return a.code();
}

std::array<uint8_t, kEndsSize> endsBytes(const SegmentEnds& ends) {
  std::array<uint8_t, kEndsSize> bytes{};
  uint32_t source = htonl(ends.source.address.value);
  uint32_t destination = htonl(ends.destination.address.value);
  uint16_t sourcePort = htons(ends.source.port);
  uint16_t destinationPort = htons(ends.destination.port);
  std::memcpy(bytes.data(), &source, 4);
  std::memcpy(bytes.data() + 4, &destination, 4);
  std::memcpy(bytes.data() + 8, &sourcePort, 2);
  std::memcpy(bytes.data() + 10, &destinationPort, 2);
  return bytes;
}

class Descriptor {
 public:
  explicit Descriptor(int fd = -1) : fd_(fd) {}
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

class LinuxKernelTranslation final : public KernelTranslation {
 public:
  LinuxKernelTranslation(int device, int table, int program)
      : device_(device), table_(table), program_(program) {}

  ~LinuxKernelTranslation() override {
    if (!filtered_) return;
    // The filter would outlive this object on a device that stays: it goes with its
    // queueing discipline, which only this engine put there.
    if (auto socket = netlink::Socket::open()) {
      netlink::Message remove(RTM_DELQDISC, NLM_F_REQUEST, clsact());
      socket->request(remove, ENOENT);
    }
  }

  vantrelo::Status attach(Hook hook) override {
    if (hook == Hook::best && !attachLink()) return vantrelo::ok();
    return attachFilter();
  }

  vantrelo::Status attachLink() {
    bpf_attr attributes;
    std::memset(&attributes, 0, sizeof attributes);
    attributes.link_create.prog_fd = static_cast<uint32_t>(program_.get());
    attributes.link_create.target_ifindex = static_cast<uint32_t>(device_);
    attributes.link_create.attach_type = kTcxEgress;
    long fd = bpf::call(BPF_LINK_CREATE, attributes);
    if (fd < 0) return netlink::systemError("stack: attaching the translation program", errno);
    link_ = std::make_unique<Descriptor>(static_cast<int>(fd));
    return vantrelo::ok();
  }

  // Before Linux 6.6: a clsact queueing discipline on the device and a filter on its way out that
  // takes the program's verdict as its action.
  vantrelo::Status attachFilter() {
    auto socket = netlink::Socket::open();
    if (!socket) return socket.error();
    netlink::Message discipline(RTM_NEWQDISC, NLM_F_REQUEST | NLM_F_CREATE | NLM_F_EXCL, clsact());
    discipline.attributeString(TCA_KIND, "clsact");
    if (auto failed = socket->request(discipline)) return failed;
    filtered_ = true;
    tcmsg filter{};
    filter.tcm_family = AF_UNSPEC;
    filter.tcm_ifindex = device_;
    filter.tcm_parent = TC_H_MAKE(TC_H_CLSACT, TC_H_MIN_EGRESS);
    filter.tcm_handle = 1;
    filter.tcm_info = TC_H_MAKE(1u << 16, htons(ETH_P_ALL));  // priority 1, every protocol
    netlink::Message add(RTM_NEWTFILTER, NLM_F_REQUEST | NLM_F_CREATE | NLM_F_EXCL, filter);
    add.attributeString(TCA_KIND, "bpf");
    size_t options = add.beginNested(TCA_OPTIONS);
    add.attributeU32(TCA_BPF_FD, static_cast<uint32_t>(program_.get()));
    add.attributeString(TCA_BPF_NAME, "vantrelo-translation");
    add.attributeU32(TCA_BPF_FLAGS, TCA_BPF_FLAG_ACT_DIRECT);
    add.endNested(options);
    return socket->request(add);
  }

  tcmsg clsact() const {
    tcmsg discipline{};
    discipline.tcm_family = AF_UNSPEC;
    discipline.tcm_ifindex = device_;
    discipline.tcm_handle = TC_H_MAKE(TC_H_CLSACT, 0);
    discipline.tcm_parent = TC_H_CLSACT;
    return discipline;
  }

  vantrelo::Status add(const SegmentEnds& from, const SegmentEnds& to) override {
    auto key = endsBytes(from);
    auto value = endsBytes(to);
    bpf_attr attributes;
    std::memset(&attributes, 0, sizeof attributes);
    attributes.map_fd = static_cast<uint32_t>(table_.get());
    attributes.key = bpf::address(key.data());
    attributes.value = bpf::address(value.data());
    attributes.flags = BPF_ANY;
    if (bpf::call(BPF_MAP_UPDATE_ELEM, attributes) != 0)
      return netlink::systemError("stack: translation table", errno);
    return vantrelo::ok();
  }

  void remove(const SegmentEnds& from) override {
    auto key = endsBytes(from);
    bpf_attr attributes;
    std::memset(&attributes, 0, sizeof attributes);
    attributes.map_fd = static_cast<uint32_t>(table_.get());
    attributes.key = bpf::address(key.data());
    bpf::call(BPF_MAP_DELETE_ELEM, attributes);  // absent already: nothing to do
  }

  vantrelo::Result<Outcome> run(std::span<const uint8_t> frame) override {
    Outcome outcome;
    auto verdict = bpf::testRun(program_.get(), frame, &outcome.bytes, "stack: translation");
    if (!verdict) return verdict.error();
    outcome.redirected = *verdict == TC_ACT_REDIRECT;
    return outcome;
  }

 private:
  int device_;
  Descriptor table_;
  Descriptor program_;
  std::unique_ptr<Descriptor> link_;
  bool filtered_ = false;
};

}  // namespace

vantrelo::Result<std::unique_ptr<KernelTranslation>> KernelTranslation::load(int device,
                                                                             size_t ipOffset) {
  bpf_attr attributes;
  std::memset(&attributes, 0, sizeof attributes);
  attributes.map_type = BPF_MAP_TYPE_HASH;
  attributes.key_size = kEndsSize;
  attributes.value_size = kEndsSize;
  attributes.max_entries = kMaxEntries;
  // Entries are made as connections come: an idle engine holds no table memory.
  attributes.map_flags = BPF_F_NO_PREALLOC;
  long table = bpf::call(BPF_MAP_CREATE, attributes);
  if (table < 0) return netlink::systemError("stack: translation table", errno);
  Descriptor tableOwned(static_cast<int>(table));

  auto code = assemble(static_cast<int>(table), device, static_cast<int32_t>(ipOffset));
  auto program = bpf::loadProgram(BPF_PROG_TYPE_SCHED_CLS, code, "stack: translation program");
  if (!program) return program.error();
  return std::unique_ptr<KernelTranslation>(
      std::make_unique<LinuxKernelTranslation>(device, tableOwned.release(), *program));
}

}  // namespace vantun

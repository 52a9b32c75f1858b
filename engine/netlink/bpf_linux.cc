/*
 * Wraps the bpf system call for loading a program and running it once. Both helpers fill a zeroed
 * attribute record, pass it through call(), and turn a failure into an error carrying errno.
 * Pointers travel as integers, so the buffers behind them must outlive the call.
 */
#include "engine/netlink/bpf_linux.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "engine/netlink/netlink_linux.h"

namespace vantun::bpf {

long call(int command, bpf_attr& attributes) {
  return ::syscall(__NR_bpf, command, &attributes, sizeof attributes);
}

vantrelo::Result<int> loadProgram(bpf_prog_type type, std::span<const bpf_insn> code,
                                  const char* what) {
  // The packet helpers the programs call (checksums, redirects) are offered to GPL programs only.
  static constexpr char kLicense[] = "GPL";
  bpf_attr attributes;
  // The kernel rejects a command whose unused attribute bytes are not zero, so the whole union is
  // cleared before fields are set.
  std::memset(&attributes, 0, sizeof attributes);
  attributes.prog_type = type;
  attributes.insns = address(code.data());
  attributes.insn_cnt = static_cast<uint32_t>(code.size());
  attributes.license = address(kLicense);
  long fd = call(BPF_PROG_LOAD, attributes);
  if (fd < 0) return netlink::systemError(what, errno);
  return static_cast<int>(fd);
}

vantrelo::Result<uint32_t> testRun(int program, std::span<const uint8_t> frame,
                                   std::vector<uint8_t>* out, const char* what) {
  bpf_attr attributes;
  std::memset(&attributes, 0, sizeof attributes);
  attributes.test.prog_fd = static_cast<uint32_t>(program);
  attributes.test.data_in = address(frame.data());
  attributes.test.data_size_in = static_cast<uint32_t>(frame.size());
  if (out) {
    out->resize(frame.size() + 256);  // room for a program that grows the packet
    attributes.test.data_out = address(out->data());
    attributes.test.data_size_out = static_cast<uint32_t>(out->size());
  }
  attributes.test.repeat = 1;
  if (call(BPF_PROG_TEST_RUN, attributes) != 0)
    return netlink::systemError(std::string(what) + " test run", errno);
  // The size field works both ways: it went in as the buffer's capacity and comes back as the
  // length of the resulting packet, so the spare room is trimmed here.
  if (out) out->resize(attributes.test.data_size_out);
  return attributes.test.retval;
}

}  // namespace vantun::bpf

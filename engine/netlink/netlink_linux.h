// A small rtnetlink client: build a request, send it, read the acknowledgment or a dump. Used by
// the Linux files that set up the device and the routes and watch the default interface.
#pragma once

#include <linux/netlink.h>
#include <linux/rtnetlink.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <span>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace vantun::netlink {

// One request: a netlink header, a family header (`Family`, e.g. ifinfomsg) and attributes.
class Message {
 public:
  template <class Family>
  Message(uint16_t type, uint16_t flags, const Family& family) {
    bytes_.resize(NLMSG_HDRLEN);
    append(&family, sizeof family);
    header()->nlmsg_type = type;
    header()->nlmsg_flags = flags;
  }

  void attribute(uint16_t type, const void* data, size_t size);
  void attributeU32(uint16_t type, uint32_t value) { attribute(type, &value, sizeof value); }
  void attributeU8(uint16_t type, uint8_t value) { attribute(type, &value, sizeof value); }
  void attributeString(uint16_t type, std::string_view text);  // with its terminating zero
  // Opens a nested attribute; close it with endNested(the returned offset).
  size_t beginNested(uint16_t type);
  void endNested(size_t offset);

  nlmsghdr* header() { return reinterpret_cast<nlmsghdr*>(bytes_.data()); }
  std::span<uint8_t> bytes() {
    header()->nlmsg_len = static_cast<uint32_t>(bytes_.size());
    return bytes_;
  }

 private:
  void append(const void* data, size_t size);
  std::vector<uint8_t> bytes_;
};

// The attributes following a family header of `familySize` bytes inside `message`.
struct Attribute {
  uint16_t type;
  std::span<const uint8_t> data;
  uint32_t u32() const {
    uint32_t v = 0;
    std::memcpy(&v, data.data(), data.size() < 4 ? data.size() : 4);
    return v;
  }
  std::string_view text() const {
    std::string_view s(reinterpret_cast<const char*>(data.data()), data.size());
    return s.substr(0, s.find('\0'));
  }
};
std::vector<Attribute> attributes(const nlmsghdr* message, size_t familySize);

template <class Family>
const Family* familyHeader(const nlmsghdr* message) {
  return reinterpret_cast<const Family*>(NLMSG_DATA(message));
}

class Socket {
 public:
  // A NETLINK_ROUTE socket; `groups` subscribes to notifications (RTMGRP_* bits).
  static vantrelo::Result<Socket> open(uint32_t groups = 0, int protocol = NETLINK_ROUTE);
  Socket(Socket&& other) noexcept;
  Socket& operator=(Socket&& other) noexcept;
  Socket(const Socket&) = delete;
  ~Socket();

  int fd() const { return fd_; }

  // Sends a request with NLM_F_ACK and returns the kernel's answer; `errnoAllowed` (e.g.
  // ENOENT on removal) counts as success.
  vantrelo::Status request(Message& message, int errnoAllowed = 0);

  // The same, returning the kernel's errno (0 for success; -1 when the exchange itself failed).
  int requestErrno(Message& message);

  // Sends a dump request and hands each answering message to `visit`.
  vantrelo::Status dump(Message& message, const std::function<void(const nlmsghdr*)>& visit);

  // Sends a request with NLM_F_ACK and hands each answering message before the acknowledgment
  // to `visit`.
  vantrelo::Status query(Message& message, const std::function<void(const nlmsghdr*)>& visit);

 private:
  explicit Socket(int fd) : fd_(fd) {}
  vantrelo::Status send(Message& message);
  uint32_t nextSequence_ = 1;
  int fd_ = -1;
};

// "operation: reason" from an errno value.
vantrelo::Error systemError(std::string_view operation, int error);

}  // namespace vantun::netlink

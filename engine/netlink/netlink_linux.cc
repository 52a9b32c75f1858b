/*
 * Builds netlink requests in a byte vector, exchanges them with the kernel and walks the
 * attributes of the answers. A Message grows by appending, and its total length is written when
 * send() takes its bytes. Socket stamps each request with a fresh sequence number, and
 * readAnswers() uses that number to pick out the matching replies. A caller therefore finishes the
 * message, nested attributes closed, before handing it to request(), dump() or query().
 */
#include "engine/netlink/netlink_linux.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

namespace vantun::netlink {

void Message::append(const void* data, size_t size) {
  const auto* p = static_cast<const uint8_t*>(data);
  bytes_.insert(bytes_.end(), p, p + size);
  bytes_.resize(NLMSG_ALIGN(bytes_.size()));
}

void Message::attribute(uint16_t type, const void* data, size_t size) {
  // The header records the unpadded length while the buffer grows by the padded one: 5 data bytes
  // give a length of 9 but take up 12 bytes. The resize zeroes the padding.
  rtattr head{static_cast<unsigned short>(RTA_LENGTH(size)), type};
  size_t start = bytes_.size();
  bytes_.resize(start + RTA_SPACE(size));
  std::memcpy(bytes_.data() + start, &head, sizeof head);
  if (size > 0) std::memcpy(bytes_.data() + start + RTA_LENGTH(0), data, size);
}

void Message::attributeString(uint16_t type, std::string_view text) {
  std::string copy(text);
  attribute(type, copy.c_str(), copy.size() + 1);
}

// Returns an offset, not a pointer, because later attributes may reallocate the vector.
size_t Message::beginNested(uint16_t type) {
  size_t offset = bytes_.size();
  attribute(type, nullptr, 0);
  return offset;
}

// Everything appended since beginNested() becomes the content. Opened at offset 32, a nest holding
// one 32-bit attribute ends at 44 and gets length 12. Inner nests must be closed first.
void Message::endNested(size_t offset) {
  auto* head = reinterpret_cast<rtattr*>(bytes_.data() + offset);
  head->rta_len = static_cast<unsigned short>(bytes_.size() - offset);
}

// The returned spans point into `message`, so they are valid only as long as its buffer is.
std::vector<Attribute> attributes(const nlmsghdr* message, size_t familySize) {
  std::vector<Attribute> out;
  size_t offset = NLMSG_HDRLEN + NLMSG_ALIGN(familySize);
  const auto* base = reinterpret_cast<const uint8_t*>(message);
  while (offset + sizeof(rtattr) <= message->nlmsg_len) {
    const auto* head = reinterpret_cast<const rtattr*>(base + offset);
    // A length below the header size would stall the walk or make the data size wrap around; one
    // past the message end would read outside it. Either ends the walk, keeping the attributes
    // found so far.
    if (head->rta_len < sizeof(rtattr) || offset + head->rta_len > message->nlmsg_len) break;
    // The mask strips the nested and byte-order flags, so callers can compare plain type numbers.
    out.push_back({static_cast<uint16_t>(head->rta_type & NLA_TYPE_MASK),
                   {base + offset + RTA_LENGTH(0), head->rta_len - RTA_LENGTH(0)}});
    offset += RTA_ALIGN(head->rta_len);
  }
  return out;
}

vantrelo::Error systemError(std::string_view operation, int error) {
  return vantrelo::Error{std::string(operation) + ": " + std::strerror(error)};
}

vantrelo::Result<Socket> Socket::open(uint32_t groups, int protocol) {
  int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, protocol);
  if (fd < 0) return systemError("netlink socket", errno);
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  local.nl_groups = groups;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    // Saved first, since close() may overwrite errno.
    int error = errno;
    ::close(fd);
    return systemError("netlink bind", error);
  }
  int on = 1;
  // Errors then carry only the header of the request, and dumps are not cut short.
  ::setsockopt(fd, SOL_NETLINK, NETLINK_CAP_ACK, &on, sizeof on);
  ::setsockopt(fd, SOL_NETLINK, NETLINK_GET_STRICT_CHK, &on, sizeof on);
  return Socket(fd);
}

// The source is left with -1, which its destructor skips, so the descriptor is closed once.
Socket::Socket(Socket&& other) noexcept
    : nextSequence_(other.nextSequence_), fd_(std::exchange(other.fd_, -1)) {}

Socket& Socket::operator=(Socket&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    nextSequence_ = other.nextSequence_;
  }
  return *this;
}

Socket::~Socket() {
  if (fd_ >= 0) ::close(fd_);
}

vantrelo::Status Socket::send(Message& message) {
  // The number stays in the message header, where the callers read it back to match answers.
  message.header()->nlmsg_seq = nextSequence_++;
  auto bytes = message.bytes();
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  ssize_t n;
  do {
    n = ::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&kernel),
                 sizeof kernel);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return systemError("netlink send", errno);
  return vantrelo::ok();
}

namespace {

// Reads answers to request `sequence` until `done` says so; the handler returns true when the
// exchange is complete.
template <class Handler>
vantrelo::Status readAnswers(int fd, uint32_t sequence, Handler&& handle) {
  std::vector<uint8_t> buffer(65536);
  for (;;) {
    ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return systemError("netlink receive", errno);
    }
    size_t left = static_cast<size_t>(n);
    // One receive can hold several messages, as dumps do, so the buffer is walked to its end
    // before the next read.
    for (auto* message = reinterpret_cast<nlmsghdr*>(buffer.data()); NLMSG_OK(message, left);
         message = NLMSG_NEXT(message, left)) {
      if (message->nlmsg_seq != sequence) continue;  // a notification or a stale answer
      std::optional<vantrelo::Status> result = handle(message);
      if (result) return *result;
    }
  }
}

}  // namespace

vantrelo::Status Socket::request(Message& message, int errnoAllowed) {
  int error = requestErrno(message);
  if (error == 0 || error == errnoAllowed) return vantrelo::ok();
  std::string what = "netlink request " + std::to_string(message.header()->nlmsg_type);
  if (error < 0) return vantrelo::Error{what + ": no answer"};
  return systemError(what, error);
}

int Socket::requestErrno(Message& message) {
  // Asking for an acknowledgment makes the kernel answer on success too; without it the read would
  // wait for a reply that never comes.
  message.header()->nlmsg_flags |= NLM_F_REQUEST | NLM_F_ACK;
  if (send(message)) return -1;
  int result = -1;
  auto failed = readAnswers(fd_, message.header()->nlmsg_seq,
                            [&](const nlmsghdr* answer) -> std::optional<vantrelo::Status> {
                              if (answer->nlmsg_type != NLMSG_ERROR) return std::nullopt;
                              // The kernel sends errors negated, with 0 as the acknowledgment: -2
                              // becomes 2, ENOENT.
                              result = -familyHeader<nlmsgerr>(answer)->error;
                              return vantrelo::ok();
                            });
  return failed ? -1 : result;
}

vantrelo::Status Socket::dump(Message& message, const std::function<void(const nlmsghdr*)>& visit) {
  message.header()->nlmsg_flags |= NLM_F_DUMP;
  return query(message, visit);
}

vantrelo::Status Socket::query(Message& message,
                               const std::function<void(const nlmsghdr*)>& visit) {
  message.header()->nlmsg_flags |= NLM_F_REQUEST | NLM_F_ACK;
  if (auto failed = send(message)) return failed;
  return readAnswers(fd_, message.header()->nlmsg_seq,
                     [&](const nlmsghdr* answer) -> std::optional<vantrelo::Status> {
                       // A dump ends with a DONE message, other requests with an error message
                       // whose code is 0. Both finish the exchange; anything else goes to `visit`
                       // and reading continues.
                       if (answer->nlmsg_type == NLMSG_DONE) return vantrelo::ok();
                       if (answer->nlmsg_type == NLMSG_ERROR) {
                         int error = -familyHeader<nlmsgerr>(answer)->error;
                         if (error == 0) return vantrelo::ok();
                         return vantrelo::Status(systemError("netlink query", error));
                       }
                       visit(answer);
                       return std::nullopt;
                     });
}

}  // namespace vantun::netlink

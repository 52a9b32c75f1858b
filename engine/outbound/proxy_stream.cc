/*
 * Runs one proxied connection over a TCP socket, adding the protocol's framing to what is sent and
 * taking it off what arrives. Reads pass through decode(), which moves from the HTTP head to the
 * protocol head to the body; bytes of an unfinished unit wait in carry_, and plaintext beyond the
 * caller's buffer waits in pendingPlain_. The request header is held back so that the first write
 * can carry it together with data, and requestSent_ makes whichever path comes first the one that
 * sends it. A protocol failure sets failed_, which ends both reading and writing.
 */
#include "engine/outbound/proxy_stream.h"

#include <algorithm>
#include <array>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/write.hpp>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "engine/io/tcp_stream.h"
#include "engine/log/logger.h"
#include "engine/proxy/http_transport_head.h"

namespace vantun {

namespace {

// How long a fresh connection holds its request back for the application's first bytes before
// sending it alone (for protocols where the server speaks first).
constexpr auto kFirstPayloadWait = std::chrono::milliseconds(100);

// The largest sealed chunk and head that can stay incomplete between reads, plus one full read.
constexpr size_t kScratchSize = 65536 + 20480;

bool wouldBlock(const std::error_code& error) {
  return error == asio::error::would_block || error == asio::error::try_again;
}

// Shared by every stream of the loop thread: bytes are decoded and handed on before the next
// read, so an idle connection keeps only what is incomplete. Made on first use: a thread_local
// array would take its size in every thread of the program.
std::array<uint8_t, kScratchSize>& readScratch() {
  static thread_local const auto buffer = std::make_unique<std::array<uint8_t, kScratchSize>>();
  return *buffer;
}
proxy::Bytes& writeScratch() {
  static thread_local proxy::Bytes buffer;
  return buffer;
}

// Writes what the socket takes now; the rest is copied and written in the background, then the
// sending side is shut.
Task<void> finishWriting(std::shared_ptr<asio::ip::tcp::socket> socket, proxy::Bytes rest) {
  auto [error, written] = co_await asio::async_write(*socket, asio::buffer(rest), kNoThrow);
  std::error_code ignored;
  if (!error) socket->shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
}

}  // namespace

// Nothing is sent here: the request waits in request_ for the first write, the timeout in
// waitReadable() or shutdownWrite(), whichever comes first. The timer takes its executor from
// socket_, since the parameter has been moved from.
ProxyStream::ProxyStream(asio::ip::tcp::socket socket, std::unique_ptr<ProxyCodec> codec,
                         proxy::Bytes request, bool httpTransport, Logger& logger,
                         std::string label)
    : socket_(std::make_shared<asio::ip::tcp::socket>(std::move(socket))),
      codec_(std::move(codec)),
      request_(std::move(request)),
      stage_(httpTransport ? Stage::httpHead : Stage::protocolHead),
      firstPayloadWait_(socket_->get_executor()),
      logger_(logger),
      label_(std::move(label)) {}

ProxyStream::~ProxyStream() { close(); }

// Logs only the first failure of a stream. The reason goes to the log alone; callers see
// connection_reset, now and on later reads and writes.
bool ProxyStream::fail(std::string_view what, std::error_code& error) {
  if (!failed_) {
    failed_ = true;
    logger_.warn("outbound", label_, ": ", what);
  }
  error = asio::error::connection_reset;
  return false;
}

// Consumes as many whole units as `bytes` holds and reports their total size in `used`; the caller
// keeps the remainder. With no HTTP head, 100 bytes made of a 30-byte protocol head, a 50-byte
// chunk and 20 bytes of the next chunk leave `used` at 80. Chunks are opened in place, so `bytes`
// is overwritten.
void ProxyStream::decode(std::span<uint8_t> bytes, size_t& used,
                         const std::function<void(std::span<const uint8_t>)>& sink,
                         std::error_code& error) {
  used = 0;
  while (!failed_ && !ended_) {
    auto rest = bytes.subspan(used);
    if (stage_ == Stage::httpHead) {
      auto head = proxy::readHttpResponseHead(rest);
      if (!head) {
        fail("HTTP transport: " + head.error().text, error);
        return;
      }
      if (!*head) return;
      used += **head;
      stage_ = Stage::protocolHead;
      continue;
    }
    if (stage_ == Stage::protocolHead) {
      auto head = codec_->openHead(rest);
      if (!head) {
        fail("response header: " + head.error().text, error);
        return;
      }
      if (!*head) return;
      used += **head;
      stage_ = Stage::body;
      continue;
    }
    if (rest.empty()) return;
    if (codec_->plain()) {
      sink(rest);
      used = bytes.size();
      return;
    }
    auto piece = codec_->open(rest);
    if (!piece) {
      fail("body: " + piece.error().text, error);
      return;
    }
    if (!*piece) return;
    used += (*piece)->size;
    if ((*piece)->end) {
      ended_ = true;
      return;
    }
    if (!(*piece)->plaintext.empty()) sink((*piece)->plaintext);
  }
}

// Does one socket read and passes `sink` what it completes. The pieces point into the scratch
// buffer that all streams of the thread share, so `sink` must use or copy them before it returns.
// When nothing is delivered, `error` says why: would_block, eof or a failure.
void ProxyStream::readPieces(const std::function<void(std::span<const uint8_t>)>& sink,
                             std::error_code& error, size_t maxRead) {
  error = {};
  if (failed_) {
    error = asio::error::connection_reset;
    return;
  }
  if (ended_) {
    error = asio::error::eof;
    return;
  }
  auto& scratch = readScratch();
  size_t offset = carry_.size();
  // The read lands behind the space reserved for carry_, so an unfinished unit and its
  // continuation become contiguous for the codec.
  size_t room = std::min(scratch.size() - offset, maxRead);
  size_t n = socket_->read_some(asio::buffer(scratch.data() + offset, room), error);
  if (error == asio::error::eof) {
    if (stage_ != Stage::body) {
      // Leftover sealed bytes mean a chunk was cut short, which must not pass for a normal end of
      // the data.
      fail("the server closed the connection before its response header", error);
    } else if (!carry_.empty() && !codec_->plain()) {
      fail("the server closed the connection inside a chunk", error);
    } else {
      ended_ = true;
    }
    return;
  }
  if (error && error != asio::error::would_block && stage_ != Stage::body) {
    // A server that closes with our request unread resets instead of ending.
    fail("the server closed the connection before its response header (" + error.message() + ")",
         error);
    return;
  }
  if (error) return;
  // Copied in only after a read that succeeded; when the socket had nothing, carry_ is still whole
  // for the next attempt.
  if (offset) std::memcpy(scratch.data(), carry_.data(), offset);
  size_t used = 0;
  bool delivered = false;
  decode(
      {scratch.data(), offset + n}, used,
      [&](std::span<const uint8_t> piece) {
        delivered = true;
        sink(piece);
      },
      error);
  // The unfinished tail must leave the scratch buffer now, because the next stream to read will
  // overwrite it.
  carry_.assign(scratch.begin() + static_cast<ptrdiff_t>(used),
                scratch.begin() + static_cast<ptrdiff_t>(offset + n));
  if (carry_.empty()) carry_.shrink_to_fit();
  if (!error && ended_ && !delivered) error = asio::error::eof;
  // Bytes may have arrived without completing anything, such as half a chunk; the caller is then
  // told to wait for the socket again.
  if (!error && !delivered) error = asio::error::would_block;
  if (delivered && !failed_) error = {};
}

size_t ProxyStream::readSome(std::span<uint8_t> buffer, std::error_code& error) {
  error = {};
  // Plaintext left from an earlier call goes out before anything new is read, or the bytes would
  // be reordered.
  if (pendingAt_ < pendingPlain_.size()) {
    size_t n = std::min(buffer.size(), pendingPlain_.size() - pendingAt_);
    std::memcpy(buffer.data(), pendingPlain_.data() + pendingAt_, n);
    pendingAt_ += n;
    if (pendingAt_ == pendingPlain_.size()) {
      pendingPlain_ = {};
      pendingAt_ = 0;
    }
    return n;
  }
  // A plain body with nothing held back is read straight into the caller's buffer.
  if (stage_ == Stage::body && codec_->plain() && carry_.empty() && !failed_ && !ended_)
    return socket_->read_some(asio::buffer(buffer.data(), buffer.size()), error);
  // The read is limited so that carried and new bytes together fit the buffer: with 16384 bytes of
  // room and 1000 carried, at most 15384 are read. Plaintext lies inside its input, so it fits
  // too. Small buffers still read up to 4096 bytes, and the surplus goes to pendingPlain_.
  for (;;) {
    size_t filled = 0;
    readPieces(
        [&](std::span<const uint8_t> piece) {
          // Once one byte has gone to pendingPlain_, every later piece of this read must follow it
          // there to keep the order.
          size_t n = pendingPlain_.empty() ? std::min(piece.size(), buffer.size() - filled) : 0;
          std::memcpy(buffer.data() + filled, piece.data(), n);
          filled += n;
          pendingPlain_.insert(pendingPlain_.end(), piece.begin() + static_cast<ptrdiff_t>(n),
                               piece.end());
        },
        error, buffer.size() > carry_.size() + 4096 ? buffer.size() - carry_.size() : 4096);
    if (filled) {
      error = {};
      return filled;
    }
    if (error) return 0;
  }
}

Task<std::error_code> ProxyStream::waitReadable() {
  using namespace asio::experimental::awaitable_operators;
  // Held plaintext, a failure or the end can be reported without the socket, which might not
  // become readable again.
  if (pendingAt_ < pendingPlain_.size() || failed_ || ended_) co_return std::error_code{};
  if (!requestSent_) {
    firstPayloadWait_.expires_after(kFirstPayloadWait);
    // Whichever finishes first cancels the other. Index 0 is the socket, whose result is returned
    // as it is; index 1 is the timer, run out or cancelled.
    auto outcome = co_await (socket_->async_wait(asio::ip::tcp::socket::wait_read, kNoThrow) ||
                             firstPayloadWait_.async_wait(kNoThrow));
    if (outcome.index() == 0) co_return std::get<0>(std::get<0>(outcome));
    // Checked again because a write may have sent the request during the wait; sending it here as
    // well would put a second header into the stream.
    if (!requestSent_) {
      if (auto error = sendRequestAlone()) co_return error;
    }
  }
  auto [error] = co_await socket_->async_wait(asio::ip::tcp::socket::wait_read, kNoThrow);
  co_return error;
}

std::error_code ProxyStream::sendRequestAlone() {
  // Set before the write, so that a failed attempt is not followed by another copy of the header.
  requestSent_ = true;
  proxy::Bytes request = std::move(request_);
  request_ = {};
  std::error_code error;
  size_t written = asio::write(*socket_, asio::buffer(request), error);
  // A fresh socket always takes a header this small at once.
  if (!error && written != request.size()) error = asio::error::would_block;
  return error;
}

Task<std::error_code> ProxyStream::writeBytes(std::span<const uint8_t> data) {
  co_return co_await writeAllTo(*socket_, data);
}

// The bytes that carry `data` to the server: the request first, while it is unsent, then the
// body's framing. In the loop thread's scratch buffer, valid until the next call.
proxy::Bytes& ProxyStream::sealed(std::span<const std::span<const uint8_t>> messages) {
  auto& out = writeScratch();
  out.clear();
  if (!requestSent_) {
    requestSent_ = true;
    out.swap(request_);
    request_ = {};
    // Wakes a waitReadable() that is still holding for the first payload; it finds requestSent_
    // set and goes on to wait for the socket alone.
    firstPayloadWait_.cancel();
  }
  for (auto data : messages) {
    if (codec_->plain()) {
      proxy::putBytes(out, data);
    } else {
      codec_->seal(data, out);
    }
  }
  return out;
}

Task<std::error_code> ProxyStream::writeAll(std::span<const uint8_t> data) {
  if (failed_) co_return asio::error::connection_reset;
  // A plain body needs no framing once the request is out, so the caller's bytes are written
  // without a copy into the scratch buffer.
  if (requestSent_ && codec_->plain()) co_return co_await writeBytes(data);
  auto& out = sealed({&data, 1});
  co_return co_await writeBytes(out);
}

std::error_code ProxyStream::writeNow(std::span<const uint8_t> data, proxy::Bytes& rest) {
  return writeNow({&data, 1}, rest);
}

// Seals all messages into one run and writes until the socket would block. Success with a
// non-empty `rest` means a partial write: if 600 of 1000 bytes go out, the other 400 are appended
// to `rest`. Those are already framed, so they must go out before any later message and must not
// be sealed again.
std::error_code ProxyStream::writeNow(std::span<const std::span<const uint8_t>> messages,
                                      proxy::Bytes& rest) {
  if (failed_) return asio::error::connection_reset;
  auto& out = sealed(messages);
  size_t written = 0;
  while (written < out.size()) {
    std::error_code error;
    written += socket_->write_some(asio::buffer(out.data() + written, out.size() - written), error);
    if (wouldBlock(error)) break;
    if (error) return error;
  }
  rest.insert(rest.end(), out.begin() + static_cast<ptrdiff_t>(written), out.end());
  return {};
}

// Ends the sending side only; reading can go on. A request that is still unsent goes out first, so
// the server learns the destination even when the application sent no data.
void ProxyStream::shutdownWrite() {
  if (failed_ || !socket_->is_open()) return;
  proxy::Bytes tail;
  if (!requestSent_) {
    requestSent_ = true;
    tail = std::move(request_);
    request_ = {};
    firstPayloadWait_.cancel();
  }
  if (!codec_->plain()) codec_->sealEnd(tail);
  std::error_code error;
  size_t written = tail.empty() ? 0 : socket_->write_some(asio::buffer(tail), error);
  if (written == tail.size()) {
    socket_->shutdown(asio::ip::tcp::socket::shutdown_send, error);
    return;
  }
  // After a real socket error the tail cannot be delivered, so no background write is started.
  if (error && !wouldBlock(error)) return;
  tail.erase(tail.begin(), tail.begin() + static_cast<ptrdiff_t>(written));
  // The coroutine shares the socket object and owns the tail, so both remain valid if the stream
  // is destroyed meanwhile. The destructor closes that socket, though, which ends the write with
  // an error and skips the shutdown.
  asio::co_spawn(socket_->get_executor(), finishWriting(socket_, std::move(tail)), asio::detached);
}

// Gives out the handle only while the stream itself holds no received bytes and the heads are
// behind it; otherwise a direct reader would miss held data or take a head for content. The socket
// object keeps ownership of the handle.
std::optional<SocketHandle> ProxyStream::plainReadSocket() const {
  if (stage_ != Stage::body || !codec_->plain() || !carry_.empty() ||
      pendingAt_ < pendingPlain_.size() || failed_ || ended_ || !socket_->is_open()) {
    return std::nullopt;
  }
  return socket_->native_handle();
}

// The request must have gone out first, or bytes written directly to the handle would reach the
// server ahead of the header.
std::optional<SocketHandle> ProxyStream::plainWriteSocket() const {
  if (!requestSent_ || !codec_->plain() || failed_ || !socket_->is_open()) return std::nullopt;
  return socket_->native_handle();
}

Task<std::error_code> ProxyStream::waitWritable() {
  auto [error] = co_await socket_->async_wait(asio::ip::tcp::socket::wait_write, kNoThrow);
  co_return error;
}

// Drops whatever the kernel has not sent yet, where close() leaves the system's usual closing
// behaviour in place. The option has to be set before the socket is closed.
void ProxyStream::abort() {
  std::error_code ignored;
  firstPayloadWait_.cancel();
  if (!socket_->is_open()) return;
  socket_->set_option(asio::socket_base::linger(true, 0), ignored);  // close sends RST
  socket_->close(ignored);
}

// May run more than once, as the destructor calls it again after an explicit close; closing a
// closed socket does nothing.
void ProxyStream::close() {
  std::error_code ignored;
  firstPayloadWait_.cancel();
  socket_->close(ignored);
}

}  // namespace vantun

// The relay between two TCP streams, on loopback: both directions at once, half closes, resets;
// each case on both of its paths: through a kernel pipe (two kernel sockets) and through the
// loop's buffer (any other stream).
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>
#include <future>
#include <thread>
#include <vector>

#include "engine/io/tcp_stream.h"
#include "engine/session/relay.h"

namespace vantun {
namespace {

using asio::ip::tcp;

std::vector<uint8_t> pattern(size_t size, uint8_t seed) {
  std::vector<uint8_t> bytes(size);
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<uint8_t>(i * 31 + seed + i / 977);
  return bytes;
}

// A connected pair of sockets on loopback: `outer` for a test thread, `inner` for the relay.
struct Pair {
  tcp::socket outer;
  tcp::socket inner;
};

Pair connectedPair(asio::io_context& outerIo, asio::io_context& innerIo) {
  tcp::acceptor acceptor(innerIo, {asio::ip::make_address_v4("127.0.0.1"), 0});
  tcp::socket outer(outerIo);
  outer.connect(acceptor.local_endpoint());
  return {std::move(outer), acceptor.accept()};
}

// A stream that is not a kernel socket to the relay (as a proxy's is): it copies.
class Opaque final : public Stream {
 public:
  explicit Opaque(tcp::socket socket) : inner_(std::move(socket)) {}
  size_t readSome(std::span<uint8_t> buffer, std::error_code& error) override {
    return inner_.readSome(buffer, error);
  }
  Task<std::error_code> waitReadable() override { return inner_.waitReadable(); }
  Task<std::error_code> writeAll(std::span<const uint8_t> data) override {
    return inner_.writeAll(data);
  }
  void shutdownWrite() override { inner_.shutdownWrite(); }
  void abort() override { inner_.abort(); }
  void close() override { inner_.close(); }

 private:
  TcpStream inner_;
};

enum class Path { kernelPipe, copy };

// Runs relay() on its own loop thread between the inner ends of two pairs.
class RelayFixture : public ::testing::TestWithParam<Path> {
 protected:
  void SetUp() override {
    app_ = std::make_unique<Pair>(connectedPair(outerIo_, loop_));
    remote_ = std::make_unique<Pair>(connectedPair(outerIo_, loop_));
    local_ = std::make_unique<TcpStream>(std::move(app_->inner));
    if (GetParam() == Path::kernelPipe) {
      far_ = std::make_unique<TcpStream>(std::move(remote_->inner));
    } else {
      far_ = std::make_unique<Opaque>(std::move(remote_->inner));
    }
    asio::co_spawn(loop_, relay(*local_, *far_, idleTimeout_, halfClosedTimeout_),
                   [this](std::exception_ptr) { done_.set_value(); });
    thread_ = std::thread([this] { loop_.run(); });
  }
  void TearDown() override {
    loop_.stop();
    thread_.join();
  }
  bool relayEnded() {
    return done_future_.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
  }

  std::chrono::steady_clock::duration idleTimeout_ = kRelayIdleTimeout;
  std::chrono::steady_clock::duration halfClosedTimeout_ = kRelayHalfClosedTimeout;
  asio::io_context outerIo_;
  asio::io_context loop_;
  std::unique_ptr<Pair> app_, remote_;
  std::unique_ptr<Stream> local_, far_;
  std::promise<void> done_;
  std::future<void> done_future_ = done_.get_future();
  std::thread thread_;
};

TEST_P(RelayFixture, CarriesBothDirectionsAtOnceAndPassesHalfCloses) {
  auto upload = pattern(6 << 20, 1);
  auto download = pattern(9 << 20, 2);
  // Each side writes everything, half-closes, and reads to the end, on its own thread.
  auto side = [](tcp::socket& socket, const std::vector<uint8_t>& out) {
    std::thread writer([&] {
      asio::write(socket, asio::buffer(out));
      socket.shutdown(tcp::socket::shutdown_send);
    });
    std::vector<uint8_t> in;
    std::error_code error;
    asio::read(socket, asio::dynamic_buffer(in), error);
    writer.join();
    EXPECT_EQ(error, asio::error::eof);
    return in;
  };
  auto atServer =
      std::async(std::launch::async, side, std::ref(remote_->outer), std::cref(download));
  auto atApp = side(app_->outer, upload);
  EXPECT_EQ(atServer.get(), upload);
  EXPECT_EQ(atApp, download);
  EXPECT_TRUE(relayEnded());
}

TEST_P(RelayFixture, KeepsTheOtherDirectionOpenAfterAHalfClose) {
  app_->outer.shutdown(tcp::socket::shutdown_send);
  std::vector<uint8_t> first(1);
  std::error_code error;
  asio::read(remote_->outer, asio::buffer(first), error);
  EXPECT_EQ(error, asio::error::eof) << "the server sees the application's end";
  // The server can still answer.
  auto answer = pattern(100000, 3);
  asio::write(remote_->outer, asio::buffer(answer));
  remote_->outer.shutdown(tcp::socket::shutdown_send);
  std::vector<uint8_t> got;
  asio::read(app_->outer, asio::dynamic_buffer(got), error);
  EXPECT_EQ(error, asio::error::eof);
  EXPECT_EQ(got, answer);
  EXPECT_TRUE(relayEnded());
}

TEST_P(RelayFixture, HoldsBytesForAReaderThatIsLateWithoutLosingAny) {
  auto download = pattern(8 << 20, 4);
  std::thread writer([&] {
    asio::write(remote_->outer, asio::buffer(download));
    remote_->outer.shutdown(tcp::socket::shutdown_send);
  });
  // The relay's write side fills up and has to wait for room.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  std::vector<uint8_t> got;
  std::error_code error;
  asio::read(app_->outer, asio::dynamic_buffer(got), error);
  writer.join();
  EXPECT_EQ(error, asio::error::eof);
  EXPECT_EQ(got, download);
}

TEST_P(RelayFixture, PassesAResetOn) {
  remote_->outer.set_option(asio::socket_base::linger(true, 0));
  remote_->outer.close();
  std::vector<uint8_t> got(16);
  std::error_code error;
  asio::read(app_->outer, asio::buffer(got), error);
  EXPECT_EQ(error, asio::error::connection_reset);
  EXPECT_TRUE(relayEnded());
}

TEST_P(RelayFixture, PassesAResetBackWhileTheServerStillSends) {
  // The relay is writing towards an application that resets: that write fails without ending
  // the process, and the server's side ends too (the reset, or first the end the application's
  // read saw once the write had taken the reset).
  std::thread writer([&] {
    auto chunk = pattern(1 << 20, 5);
    std::error_code error;
    for (int i = 0; i < 64 && !error; ++i) asio::write(remote_->outer, asio::buffer(chunk), error);
  });
  std::vector<uint8_t> some(4096);
  asio::read(app_->outer, asio::buffer(some));
  app_->outer.set_option(asio::socket_base::linger(true, 0));
  app_->outer.close();
  writer.join();
  std::vector<uint8_t> got(16);
  std::error_code error;
  for (int i = 0; i < 1000 && !error; ++i) remote_->outer.read_some(asio::buffer(got), error);
  EXPECT_TRUE(error == asio::error::connection_reset || error == asio::error::eof)
      << error.message();
  EXPECT_TRUE(relayEnded());
}

class IdleRelay : public RelayFixture {
 protected:
  void SetUp() override {
    idleTimeout_ = std::chrono::seconds(2);
    RelayFixture::SetUp();
  }
};

TEST_P(IdleRelay, EndsBothSidesOfAConnectionSilentForTooLong) {
  EXPECT_TRUE(relayEnded());
  for (tcp::socket* end : {&app_->outer, &remote_->outer}) {
    std::vector<uint8_t> got(16);
    std::error_code error;
    end->read_some(asio::buffer(got), error);
    EXPECT_EQ(error, asio::error::connection_reset);
  }
}

TEST_P(IdleRelay, KeepsAConnectionThatCarriesBytesPastTheBound) {
  // Five times the bound, a byte each way every 100 ms.
  for (int i = 0; i < 50; ++i) {
    uint8_t byte = static_cast<uint8_t>(i);
    tcp::socket& sender = i % 2 ? app_->outer : remote_->outer;
    tcp::socket& receiver = i % 2 ? remote_->outer : app_->outer;
    asio::write(sender, asio::buffer(&byte, 1));
    uint8_t got = 0;
    std::error_code error;
    asio::read(receiver, asio::buffer(&got, 1), error);
    ASSERT_FALSE(error) << "after " << i << " exchanges: " << error.message();
    EXPECT_EQ(got, byte);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(done_future_.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
}

// A program that writes and closes towards a server that never answers must not hold its
// translation port for the idle bound of hours; the kernel's own tracking lets such go in minutes.
static_assert(kRelayHalfClosedTimeout <= std::chrono::minutes(2));

class HalfClosedRelay : public RelayFixture {
 protected:
  void SetUp() override {
    halfClosedTimeout_ = std::chrono::seconds(1);
    RelayFixture::SetUp();
  }
};

TEST_P(HalfClosedRelay, EndsAConnectionClosedOnOneSideTowardsASilentServer) {
  const uint8_t request[] = {'h', 'i'};
  asio::write(app_->outer, asio::buffer(request));
  app_->outer.shutdown(tcp::socket::shutdown_send);
  std::vector<uint8_t> got;
  std::error_code error;
  asio::read(remote_->outer, asio::dynamic_buffer(got), error);
  EXPECT_EQ(error, asio::error::eof);
  // The server says nothing: the relay lets go well within its 2-hour idle bound.
  ASSERT_EQ(done_future_.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  std::vector<uint8_t> more(16);
  app_->outer.read_some(asio::buffer(more), error);
  EXPECT_EQ(error, asio::error::connection_reset);
}

TEST_P(HalfClosedRelay, KeepsAConnectionWhoseOpenDirectionStillMovesBytes) {
  app_->outer.shutdown(tcp::socket::shutdown_send);
  std::vector<uint8_t> first(1);
  std::error_code error;
  asio::read(remote_->outer, asio::buffer(first), error);
  EXPECT_EQ(error, asio::error::eof);
  // Three times the bound, a byte from the server every 100 ms.
  for (int i = 0; i < 30; ++i) {
    uint8_t byte = static_cast<uint8_t>(i);
    asio::write(remote_->outer, asio::buffer(&byte, 1));
    uint8_t got = 0;
    asio::read(app_->outer, asio::buffer(&got, 1), error);
    ASSERT_FALSE(error) << "after " << i << " bytes: " << error.message();
    EXPECT_EQ(got, byte);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(done_future_.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
}

TEST_P(HalfClosedRelay, CountsTheBoundFromTheEndNotFromAnEarlierSilence) {
  // Silent both ways for longer than the bound, then the application ends its side: the server
  // still has the bound's time to answer.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  app_->outer.shutdown(tcp::socket::shutdown_send);
  std::vector<uint8_t> first(1);
  std::error_code error;
  asio::read(remote_->outer, asio::buffer(first), error);
  EXPECT_EQ(error, asio::error::eof);
  const uint8_t answer = 42;
  asio::write(remote_->outer, asio::buffer(&answer, 1));
  uint8_t got = 0;
  asio::read(app_->outer, asio::buffer(&got, 1), error);
  EXPECT_FALSE(error) << error.message();
  EXPECT_EQ(got, answer);
}

std::string pathName(const ::testing::TestParamInfo<Path>& info) {
  return info.param == Path::kernelPipe ? "KernelPipe" : "Copy";
}
INSTANTIATE_TEST_SUITE_P(Paths, RelayFixture, ::testing::Values(Path::kernelPipe, Path::copy),
                         pathName);
INSTANTIATE_TEST_SUITE_P(Paths, IdleRelay, ::testing::Values(Path::kernelPipe, Path::copy),
                         pathName);
INSTANTIATE_TEST_SUITE_P(Paths, HalfClosedRelay, ::testing::Values(Path::kernelPipe, Path::copy),
                         pathName);

}  // namespace
}  // namespace vantun

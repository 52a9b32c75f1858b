#include "engine/session/dispatcher.h"

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>

#include "engine/io/socket_move.h"
#include "engine/io/tcp_stream.h"
#include "engine/log/logger.h"
#include "engine/router/route_line.h"
#include "engine/session/relay.h"
#include "engine/sniff/sniff.h"

namespace vantun {

namespace {

// A connection's two sockets once they are served by the relay thread: touched only there.
struct MovedStreams {
  std::unique_ptr<TcpStream> local;
  std::unique_ptr<TcpStream> remote;
};

Task<void> relayMoved(std::shared_ptr<MovedStreams> moved) {
  co_await relay(*moved->local, *moved->remote);
  moved->local->close();
  moved->remote->close();
}

}  // namespace

struct Dispatcher::TcpSession {
  Metadata metadata;
  std::unique_ptr<Stream> local;
  std::unique_ptr<Stream> remote;
  // Set while the relay thread serves the sockets: local and remote are then empty shells.
  std::shared_ptr<MovedStreams> moved;
  asio::io_context* movedTo = nullptr;
  std::vector<uint8_t> first;  // read while sniffing; sent on before anything else
  std::function<void()> finished;
  std::list<std::weak_ptr<TcpSession>>::iterator entry;
  bool onPath = false;  // its remote side is (being) made over the network
  bool closed = false;

  void close() {
    if (closed) return;
    closed = true;
    if (local) local->close();
    if (remote) remote->close();
  }
  void abort() {
    if (closed) return;
    closed = true;
    if (local) local->abort();
    if (remote) remote->abort();
    if (moved) {
      // On the thread that serves them; the relay there sees the aborts and ends.
      asio::post(*movedTo, [moved = moved] {
        moved->local->abort();
        moved->remote->abort();
      });
    }
  }
};

namespace {

std::unique_ptr<OwnerLookup> lookupFor(const Router& router) {
  if (!router.needsProcess()) return nullptr;
  return std::make_unique<OwnerLookup>(
      [&router](std::string_view name) { return router.wantsProcessName(name); });
}

}  // namespace

Dispatcher::Dispatcher(asio::io_context& io, Router& router, Logger& logger,
                       UdpFlows::ReplyWriter reply, UdpFlows::Limits udpLimits)
    : io_(io),
      router_(router),
      logger_(logger),
      lookup_(lookupFor(router)),
      udp_(io, router, logger, std::move(reply), udpLimits, lookup_.get()) {}

Dispatcher::~Dispatcher() = default;

void Dispatcher::onTcp(Metadata metadata, std::unique_ptr<Stream> stream,
                       std::function<void()> finished) {
  if (closed_) {
    stream->abort();
    finished();
    return;
  }
  auto session = std::make_shared<TcpSession>();
  session->metadata = std::move(metadata);
  session->local = std::move(stream);
  session->finished = std::move(finished);
  session->entry = sessions_.insert(sessions_.end(), session);
  asio::co_spawn(io_, runTcp(session), asio::detached);
}

Task<void> Dispatcher::sniff(TcpSession& session) {
  using namespace asio::experimental::awaitable_operators;
  // Where the server speaks first nothing comes: the bound lets such a connection go on.
  asio::steady_timer bound(io_, kSniffWait);
  auto& first = session.first;
  for (;;) {
    std::array<uint8_t, 4096> chunk;
    std::error_code error;
    size_t room = sniff::kStreamSniffLimit - first.size();
    size_t n = session.local->readSome(std::span(chunk).first(std::min(room, chunk.size())), error);
    if (n > 0) {
      first.insert(first.end(), chunk.begin(), chunk.begin() + static_cast<long>(n));
      auto outcome = sniff::sniffStream(first);
      if (outcome.status == sniff::SniffStatus::recognised) {
        session.metadata.protocol = std::move(outcome.protocol);
        session.metadata.domain = std::move(outcome.host);
      }
      if (outcome.status != sniff::SniffStatus::needMore) co_return;
      continue;
    }
    if (error != asio::error::would_block && error != std::errc::operation_would_block) co_return;
    auto outcome = co_await (session.local->waitReadable() || bound.async_wait(kNoThrow));
    if (outcome.index() == 1 || session.closed) co_return;
    if (std::get<0>(outcome)) co_return;
  }
}

Task<void> Dispatcher::runTcp(std::shared_ptr<TcpSession> session) {
  auto& metadata = session->metadata;
  if (sniffing_) co_await sniff(*session);
  if (!session->closed && lookup_ && router_.needsProcessFor(metadata)) {
    // Off the loop: only this connection waits for its owner.
    auto owner = co_await lookup_->find(Network::tcp, metadata.source, metadata.destination);
    if (owner) {
      metadata.setProcess(std::move(owner.value()));
    } else {
      logger_.debug("process", metadata.describe(), ": ", owner.error().text);
    }
  }
  if (session->closed) {
    sessions_.erase(session->entry);
    session->finished();
    co_return;
  }
  auto decision = router_.decide(metadata);
  Outbound& outbound = decision.outbound;
  logger_.info("router", routeLine(metadata, decision));
  session->onPath = outbound.type() != "dns";
  auto remote = co_await outbound.connect(metadata);
  if (!session->closed) {
    if (!remote) {
      logger_.info("outbound", outbound.tag(), ": ", metadata.describe(), ": ",
                   remote.error().text);
      session->abort();  // the application sees a reset, as from a refused connection
    } else {
      session->remote = std::move(remote.value());
      std::error_code failed;
      if (!session->first.empty()) failed = co_await session->remote->writeAll(session->first);
      session->first = {};
      if (!failed && !session->closed) co_await relaySession(*session);
      if (failed) {
        session->abort();
      } else {
        session->close();
      }
    }
  }
  sessions_.erase(session->entry);
  session->finished();
}

Task<void> Dispatcher::relaySession(TcpSession& session) {
  auto* local = dynamic_cast<TcpStream*>(session.local.get());
  auto* remote = dynamic_cast<TcpStream*>(session.remote.get());
  if (!relays_ || !local || !remote) {
    co_await relay(*session.local, *session.remote);
    co_return;
  }
  auto moved = std::make_shared<MovedStreams>();
  moved->local = moveTcpStream(*local, *relays_);
  if (moved->local) moved->remote = moveTcpStream(*remote, *relays_);
  if (!moved->remote) {
    // Not expected; the connection is ended rather than served half here and half there.
    logger_.debug("relay", session.metadata.describe(), ": sockets not moved to the relay thread");
    if (moved->local) moved->local->abort();
    session.abort();
    co_return;
  }
  session.moved = moved;
  session.movedTo = relays_;
  co_await asio::co_spawn(*relays_, relayMoved(std::move(moved)), asio::use_awaitable);
}

void Dispatcher::onUdp(Metadata metadata, std::span<const uint8_t> payload, size_t segmentSize) {
  if (closed_) return;
  udp_.onPacket(std::move(metadata), payload, segmentSize);
}

void Dispatcher::enableSniffing() {
  sniffing_ = true;
  udp_.enableSniffing();
}

Dispatcher::PathLeft Dispatcher::leavePath() {
  PathLeft left;
  for (auto& weak : sessions_) {
    auto session = weak.lock();
    if (!session || !session->onPath || session->closed) continue;
    // Aborting the application's side sends it a reset; on the relay thread when it serves it.
    session->abort();
    ++left.connections;
  }
  left.flows = udp_.leavePath();
  return left;
}

void Dispatcher::closeAll() {
  closed_ = true;
  // Aborting wakes each session's coroutine, which then removes itself from the list.
  for (auto& weak : sessions_) {
    if (auto session = weak.lock()) session->abort();
  }
  udp_.closeAll();
}

}  // namespace vantun

#include "engine/session/dispatcher.h"

#include "engine/log/logger.h"
#include "engine/session/relay.h"

namespace vantun {

struct Dispatcher::TcpSession {
  Metadata metadata;
  std::unique_ptr<Stream> local;
  std::unique_ptr<Stream> remote;
  std::function<void()> finished;
  std::list<std::weak_ptr<TcpSession>>::iterator entry;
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

Task<void> Dispatcher::runTcp(std::shared_ptr<TcpSession> session) {
  if (lookup_) {
    // Off the loop: only this connection waits for its owner.
    auto& metadata = session->metadata;
    auto owner = co_await lookup_->find(Network::tcp, metadata.source, metadata.destination);
    if (owner) {
      metadata.setProcess(std::move(owner.value()));
    } else {
      logger_.debug("process", metadata.describe(), ": ", owner.error().text);
    }
    if (session->closed) {
      sessions_.erase(session->entry);
      session->finished();
      co_return;
    }
  }
  Outbound& outbound = router_.route(session->metadata);
  logger_.debug("router", session->metadata.describe(), " => ", outbound.tag());
  auto remote = co_await outbound.connect(session->metadata);
  if (!session->closed) {
    if (!remote) {
      logger_.info("outbound", outbound.tag(), ": ", session->metadata.describe(), ": ",
                   remote.error().text);
      session->abort();  // the application sees a reset, as from a refused connection
    } else {
      session->remote = std::move(remote.value());
      co_await relay(*session->local, *session->remote);
      session->close();
    }
  }
  sessions_.erase(session->entry);
  session->finished();
}

void Dispatcher::onUdp(Metadata metadata, std::span<const uint8_t> payload) {
  if (closed_) return;
  udp_.onPacket(std::move(metadata), payload);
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

#include "engine/instance.h"

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "engine/config/check_options.h"
#include "engine/dns/dns_client.h"
#include "engine/dns/dns_host_resolver.h"
#include "engine/dns/dns_outbound.h"
#include "engine/io/descriptor_limit.h"
#include "engine/io/socket_move.h"
#include "engine/log/logger.h"
#include "engine/outbound/outbound_factory.h"
#include "engine/outbound/socket_policy.h"
#include "engine/packet/address.h"
#include "engine/route/default_interface.h"
#include "engine/route/route_setup.h"
#include "engine/router/rule_router.h"
#include "engine/session/dispatcher.h"
#include "engine/session/relay_thread.h"
#include "engine/stack/nat_stack.h"
#include "engine/tun/tun_device.h"

namespace vantun {

using vantrelo::Error;
using vantrelo::Result;
using vantrelo::Status;

namespace {

const InboundOptions* tunInbound(const Options& options) {
  for (const auto& inbound : options.inbounds) {
    if (inbound.type == "tun") return &inbound;
  }
  return nullptr;
}

std::optional<packet::Ipv4Prefix> firstIpv4(const InboundOptions& inbound) {
  for (const auto& address : inbound.address) {
    if (auto prefix = packet::Ipv4Prefix::parse(address)) return prefix;
  }
  return std::nullopt;
}

// The outbound the DNS servers without a detour use: the first of type "direct".
std::string directTag(const Options& options) {
  for (const auto& outbound : options.outbounds) {
    if (outbound.type == "direct") return outbound.tag;
  }
  return "direct";
}

const OutboundOptions* finalOutbound(const Options& options) {
  if (options.outbounds.empty()) return nullptr;
  if (options.route.final_outbound.empty()) return &options.outbounds.front();
  for (const auto& outbound : options.outbounds) {
    if (outbound.tag == options.route.final_outbound) return &outbound;
  }
  return nullptr;
}

}  // namespace

struct EngineInstance::Core : std::enable_shared_from_this<Core> {
  enum class State { created, running, closed };

  Options options;
  std::shared_ptr<Context> context;
  Logger logger;

  std::mutex lifecycle;
  State state = State::created;

  // In the order start() makes them; torn down in reverse.
  std::unique_ptr<TunDevice> device;
  std::unique_ptr<asio::io_context> io;
  SocketPolicy policy;
  std::unique_ptr<DefaultInterfaceMonitor> monitor;
  NetworkInterface path;  // the monitor's last report; on the loop thread once it runs
  std::unique_ptr<dns::DnsClient> dns;
  std::unique_ptr<HostResolver> resolver;
  std::vector<std::unique_ptr<Outbound>> outbounds;
  std::unique_ptr<Router> router;
  // Plain TCP relays, off the loop that carries datagrams and their replies.
  std::unique_ptr<RelayThread> relays;
  std::unique_ptr<Dispatcher> dispatcher;
  std::unique_ptr<NatStack> stack;
  std::thread loop;
  std::unique_ptr<RouteSetup> routes;
  // Ends the instance after a device failure: the packet thread cannot close what it is part of.
  std::thread failure;
  std::once_flag failureStarted;

  Core(Options o, std::shared_ptr<Context> c)
      : options(std::move(o)),
        context(std::move(c)),
        logger(parseLogLevel(options.log.level).value_or(LogLevel::info), options.log.timestamp) {}

  ~Core() {
    if (!failure.joinable()) return;
    // The failure thread may hold the last reference to this Core.
    if (failure.get_id() == std::this_thread::get_id()) {
      failure.detach();
    } else {
      failure.join();
    }
  }

  Status start();
  Status bringUp();
  void followPath(const NetworkInterface& found);
  void tearDown();
  Status close();
  void deviceFailed(const Error& error);
};

Status EngineInstance::Core::start() {
  std::lock_guard lock(lifecycle);
  if (state == State::running) return Error{"already started"};
  if (state == State::closed) return Error{"closed"};
  if (context->cancelled()) return Error{"context cancelled"};
  auto failed = bringUp();
  if (!failed && context->cancelled()) failed = Error{"context cancelled"};
  if (failed) {
    // The caller gets the error; it is not logged here as well.
    tearDown();
    state = State::closed;
    return failed;
  }
  state = State::running;
  return vantrelo::ok();
}

Status EngineInstance::Core::bringUp() {
  const InboundOptions& inbound = *tunInbound(options);
  auto prefix = *firstIpv4(inbound);
  if (auto raised = raiseDescriptorLimit())
    logger.debug("engine", "descriptor limit raised to ", *raised);

  auto opened = TunDevice::open({inbound.interface_name, inbound.address, inbound.mtu}, logger);
  if (!opened) return opened.error();
  device = std::move(opened.value());

  io = std::make_unique<asio::io_context>(1);
  if (inbound.auto_route) policy.setMark(kOwnSocketMark);
  if (options.route.auto_detect_interface) {
    auto started = DefaultInterfaceMonitor::start(
        *io, device->index(), logger, [this](const NetworkInterface& found) { followPath(found); });
    if (!started) return started.error();
    monitor = std::move(started.value());
  }

  // The DNS servers find their detours when they send, so the outbounds may use the resolver.
  auto outboundOf = [this](std::string_view tag) -> Outbound* {
    for (auto& outbound : outbounds) {
      if (outbound->tag() == tag) return outbound.get();
    }
    return nullptr;
  };
  dns = std::make_unique<dns::DnsClient>(options.dns, outboundOf, directTag(options), logger);
  resolver = std::make_unique<dns::DnsHostResolver>(*dns);
  OutboundServices services{*io, policy, *resolver, logger};
  services.makeDnsOutbound = [this](const std::string& tag) -> std::unique_ptr<Outbound> {
    return std::make_unique<dns::DnsOutbound>(tag, *io, *dns);
  };
  for (const auto& outbound : options.outbounds)
    outbounds.push_back(makeOutbound(outbound, services));
  const OutboundOptions* final = finalOutbound(options);
  size_t finalIndex = static_cast<size_t>(final - options.outbounds.data());
  router = std::make_unique<RuleRouter>(options.route, outboundOf, *outbounds[finalIndex]);

  dispatcher =
      std::make_unique<Dispatcher>(*io, *router, logger,
                                   [this](const packet::Endpoint& from, const packet::Endpoint& to,
                                          std::span<const uint8_t> payload, size_t segmentSize) {
                                     stack->sendUdp(from, to, payload, segmentSize);
                                   });
  if (inbound.sniff) dispatcher->enableSniffing();
  if (tcpStreamsCanMove()) {
    relays = std::make_unique<RelayThread>();
    dispatcher->relayPlainConnectionsOn(relays->context());
  }
  stack = std::make_unique<NatStack>(*device, *io, logger, StackSettings{prefix, inbound.tag},
                                     *dispatcher);
  if (relays) stack->readBulkOn(relays->context());
  stack->onDeviceFailure([this](const Error& error) { deviceFailed(error); });
  if (auto failed = stack->start()) return failed;
  loop = std::thread([io = io.get()] {
    auto work = asio::make_work_guard(*io);
    io->run();
  });

  if (inbound.auto_route) {
    auto installed = RouteSetup::install(
        {device->name(), device->index(), prefix, inbound.strict_route}, logger);
    if (!installed) return installed.error();
    routes = std::move(installed.value());
  }
  logger.info("engine", "started: ", device->name(), " ", prefix.text(), " mtu ", inbound.mtu,
              ", stack ", kStackName, inbound.auto_route ? ", auto_route" : "",
              inbound.strict_route ? ", strict_route" : "");
  return vantrelo::ok();
}

// The monitor's first report comes before the loop runs; every later one is a change of path,
// on the loop thread, where the dispatcher lives.
void EngineInstance::Core::followPath(const NetworkInterface& found) {
  NetworkInterface previous = std::exchange(path, found);
  // New sockets take the new path before the old ones are given up.
  policy.setInterface(found.index, found.name);
  if (!dispatcher) return;
  auto left = dispatcher->leavePath();
  auto name = [](const NetworkInterface& interface) {
    return interface.index == 0 ? std::string("none") : interface.name;
  };
  std::string was = previous == found ? "its address changed" : "was " + name(previous);
  logger.info("route", "network changed: default interface: ", name(found), " (", was, "); ",
              left.connections, " connections reset, ", left.flows, " flows moved");
}

void EngineInstance::Core::deviceFailed(const Error& error) {
  std::call_once(failureStarted, [&] {
    failure = std::thread([error, self = weak_from_this()] {
      auto core = self.lock();
      if (!core) return;
      core->logger.error("engine", "stopping: ", error.text);
      // The owner learns of the end through its context; cancelling closes the instance.
      core->context->cancel();
      core->close();
    });
  });
}

void EngineInstance::Core::tearDown() {
  if (loop.joinable()) {
    // First end every connection while the device still carries packets: the resets the system
    // sends for the engine's sockets reach the applications, which learn at once that their
    // connections are gone. Closing happens on the loop thread: its objects are not thread-safe.
    std::promise<void> ended;
    asio::post(*io, [this, &ended] {
      stack->stopListener();
      dispatcher->closeAll();
      ended.set_value();
    });
    ended.get_future().wait();
    stack->waitUntilQuiet(std::chrono::milliseconds(100), std::chrono::seconds(1));
  }
  if (stack) stack->stopPackets();
  if (routes) routes->remove();
  routes.reset();
  if (loop.joinable()) {
    asio::post(*io, [this] {
      monitor.reset();
      io->stop();
    });
    loop.join();
  } else {
    monitor.reset();
  }
  // Relays still there (closeAll() ended the rest) go with their loop, while the objects their
  // connections' coroutines on the main loop refer to are still there.
  relays.reset();
  stack.reset();
  dispatcher.reset();
  router.reset();
  outbounds.clear();
  resolver.reset();
  dns.reset();
  // Destroying the loop destroys the coroutines that were still waiting.
  io.reset();
  device.reset();
}

Status EngineInstance::Core::close() {
  std::lock_guard lock(lifecycle);
  if (state == State::closed) return vantrelo::ok();
  if (state == State::running) {
    tearDown();
    logger.info("engine", "closed");
  }
  state = State::closed;
  return vantrelo::ok();
}

EngineInstance::EngineInstance(Options options, std::shared_ptr<Context> context)
    : core_(std::make_shared<Core>(std::move(options), std::move(context))) {
  std::weak_ptr<Core> weak = core_;
  // Cancelling stops all work: the instance closes itself.
  core_->context->onCancel([weak] {
    if (auto core = weak.lock()) core->close();
  });
}

EngineInstance::~EngineInstance() { core_->close(); }

Status EngineInstance::start() { return core_->start(); }

Status EngineInstance::close() { return core_->close(); }

Status EngineInstance::checkSupported(const Options& options) {
  const InboundOptions* inbound = tunInbound(options);
  if (!inbound) return Error{"inbounds: no inbound of type \"tun\""};
  if (options.inbounds.size() > 1) return Error{"inbounds: only one tun inbound is supported"};
  if (!inbound->stack.empty() && inbound->stack != kStackName) {
    return Error{"inbounds[0].stack: \"" + inbound->stack + "\" is not a stack of this engine (\"" +
                 std::string(kStackName) + "\")"};
  }
  auto prefix = firstIpv4(*inbound);
  if (!prefix) return Error{"inbounds[0].address: no IPv4 address"};
  if (!NatStack::peerAddress(*prefix)) {
    return Error{"inbounds[0].address: \"" + prefix->text() +
                 "\" leaves no free address in its prefix; use /30 or wider"};
  }
  if (!finalOutbound(options)) {
    return Error{"route.final: no outbound has the tag \"" + options.route.final_outbound + "\""};
  }
  return vantrelo::ok();
}

Result<std::unique_ptr<Instance>> createInstance(Options options,
                                                 std::shared_ptr<Context> context) {
  if (!context) return Error{"no context"};
  if (auto failed = checkOptions(options)) return *failed;
  if (auto failed = EngineInstance::checkSupported(options)) return *failed;
  return std::unique_ptr<Instance>(
      std::make_unique<EngineInstance>(std::move(options), std::move(context)));
}

}  // namespace vantun

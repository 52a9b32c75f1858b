// Linux: the engine runs in the tunnel helper, a root process of its own; this process, which runs
// as the user, reads the document for its own checks and asks the helper to make, start and stop
// the engine. The helper reads the variant's document itself.
#include <mutex>

#include "app/session/tunnel_helper.h"
#include "app/session/tunnel_port.h"

namespace vantrelo::session {
namespace {

// An engine instance held by the helper. Like the engine's own instances it closes when its
// context is cancelled or when it goes, and closing is safe twice and from any thread.
class HelperInstance final : public vantun::Instance {
 public:
  HelperInstance(std::shared_ptr<TunnelHelperClient> client, std::uint64_t helper)
      : state_(std::make_shared<State>(std::move(client), helper)) {}
  ~HelperInstance() override { (void)state_->close(); }

  void closeOnCancel(vantun::Context& context) {
    std::weak_ptr<State> weak = state_;
    context.onCancel([weak] {
      if (auto state = weak.lock()) (void)state->close();
    });
  }

  Status start() override {
    std::lock_guard lock(state_->mutex);
    if (state_->closed) return fail("the engine instance is closed");
    Status started = state_->client->start(state_->helper);
    // A failed start has closed the helper's instance (or the helper has gone).
    if (started) state_->closed = true;
    return started;
  }

  Status close() override { return state_->close(); }

 private:
  struct State {
    State(std::shared_ptr<TunnelHelperClient> c, std::uint64_t h)
        : client(std::move(c)), helper(h) {}
    Status close() {
      std::lock_guard lock(mutex);
      if (closed) return ok();
      closed = true;
      return client->stop(helper);
    }
    std::mutex mutex;
    std::shared_ptr<TunnelHelperClient> client;
    std::uint64_t helper;
    bool closed = false;
  };
  std::shared_ptr<State> state_;
};

class HelperTunnelPort final : public TunnelPort {
 public:
  explicit HelperTunnelPort(std::shared_ptr<TunnelHelperClient> client)
      : client_(std::move(client)) {}

  Result<vantun::Options> readOptions(std::string_view document) override {
    return vantun::readOptions(document);
  }
  // The helper makes its own options from the variant's document; `options` served the caller.
  Result<std::unique_ptr<vantun::Instance>> create(
      std::size_t variant, vantun::Options, std::shared_ptr<vantun::Context> context) override {
    if (!context) return Error{"no context"};
    auto helper = client_->create(variant);
    if (!helper) return helper.error();
    auto instance = std::make_unique<HelperInstance>(client_, *helper);
    instance->closeOnCancel(*context);
    return std::unique_ptr<vantun::Instance>(std::move(instance));
  }
  Result<platform::NetInterface> findInterface(std::string_view name) override {
    return platform::findInterface(name);
  }
  Result<std::vector<std::string>> interfaceAddresses(std::string_view name) override {
    return platform::interfaceAddresses(name);
  }

 private:
  std::shared_ptr<TunnelHelperClient> client_;
};

}  // namespace

std::shared_ptr<TunnelPort> helperTunnelPort(std::shared_ptr<TunnelHelperClient> client) {
  return std::make_shared<HelperTunnelPort>(std::move(client));
}

std::shared_ptr<TunnelPort> systemTunnelPort() { return helperTunnelPort(processTunnelHelper()); }

}  // namespace vantrelo::session

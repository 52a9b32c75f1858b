/*
 * Passes each call straight on to the vantun engine or the platform's interface functions, within
 * this process and without state of its own.
 */
#include "app/session/tunnel_port.h"

namespace vantrelo::session {
namespace {

class SystemTunnelPort final : public TunnelPort {
 public:
  Result<vantun::Options> readOptions(std::string_view document) override {
    return vantun::readOptions(document);
  }
  // The program runs elevated and owns the engine itself.
  Result<std::unique_ptr<vantun::Instance>> create(
      std::size_t, vantun::Options options, std::shared_ptr<vantun::Context> context) override {
    // The variant number is ignored: `options` alone decides which engine is built.
    return vantun::createInstance(std::move(options), std::move(context));
  }
  Result<platform::NetInterface> findInterface(std::string_view name) override {
    return platform::findInterface(name);
  }
  Result<std::vector<std::string>> interfaceAddresses(std::string_view name) override {
    return platform::interfaceAddresses(name);
  }
};

}  // namespace

// Each call makes a new port, which costs nothing in consistency because ports hold no data.
std::shared_ptr<TunnelPort> systemTunnelPort() { return std::make_shared<SystemTunnelPort>(); }

}  // namespace vantrelo::session

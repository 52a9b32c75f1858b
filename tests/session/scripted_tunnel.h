// A scripted stand-in for the tunnel engine and the interface lookup. Each attempt of the
// connection procedure starts with a document read; the script for that attempt (in order, the
// last one repeating) says how reading, creation, start, interface and address lookup go. Every
// call is recorded for the test to inspect.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/session/tunnel_port.h"

namespace vantrelo::testing {

struct AttemptScript {
  Status readError;       // the document is refused
  std::string proxyType;  // overrides the first outbound's type when not empty
  Status createError;     // creation fails
  Status startError;      // start fails (the instance closes itself)
  Status interfaceError;  // no interface of the name
  Status addressError;    // the address listing fails
  std::vector<std::string> addresses = {"172.18.0.1/30"};
  Status closeError;  // what close reports
};

// What became of one instance.
struct InstanceRecord {
  int starts = 0;
  int closes = 0;             // calls of close by the instance's owner
  bool closedItself = false;  // a failed start closed it
  bool cancelledAtFirstClose = false;
  bool destroyed = false;
};

struct AttemptRecord {
  std::string document;                      // the text handed to the reader
  std::optional<vantun::Options> created;    // the options handed to creation
  std::optional<std::size_t> variant;        // the variant handed to creation
  std::shared_ptr<vantun::Context> context;  // the context handed to creation
  std::shared_ptr<InstanceRecord> instance;  // set when creation succeeded
  std::string interfaceAsked;
  std::string addressesAsked;
};

class ScriptedTunnel final : public session::TunnelPort {
 public:
  explicit ScriptedTunnel(std::vector<AttemptScript> scripts = {AttemptScript{}});

  Result<vantun::Options> readOptions(std::string_view document) override;
  Result<std::unique_ptr<vantun::Instance>> create(
      std::size_t variant, vantun::Options options,
      std::shared_ptr<vantun::Context> context) override;
  Result<platform::NetInterface> findInterface(std::string_view name) override;
  Result<std::vector<std::string>> interfaceAddresses(std::string_view name) override;

  std::vector<AttemptRecord> attempts() const;

 private:
  const AttemptScript& script() const;  // of the current attempt, with mutex_ held

  mutable std::mutex mutex_;
  std::vector<AttemptScript> scripts_;
  std::vector<AttemptRecord> attempts_;
};

// The parts of a document that the connection procedure reads: a stand-in for the engine's
// reader (dangling commas accepted, every other key ignored).
Result<vantun::Options> readProcedureFields(std::string_view document);

}  // namespace vantrelo::testing

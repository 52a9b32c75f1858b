/*
 * Plays the tunnel engine from a list of scripts and records what the caller did. readOptions
 * opens an attempt by appending a record; the other calls write into the newest record, so a
 * document must be read before any of them. The number of records also selects the script in
 * force. One mutex covers the records and the instances handed out, which refer to it and so must
 * not outlive the ScriptedTunnel.
 */
#include "scripted_tunnel.h"

#include <nlohmann/json.hpp>
#include <regex>

namespace vantrelo::testing {
namespace {

// Reports into an InstanceRecord shared with the attempt, so a test can still read the outcome
// after the instance is destroyed. It keeps its own copy of the script, unaffected by later
// attempts.
class ScriptedInstance final : public vantun::Instance {
 public:
  ScriptedInstance(std::shared_ptr<InstanceRecord> record, std::shared_ptr<vantun::Context> context,
                   AttemptScript script, std::mutex& mutex)
      : record_(std::move(record)),
        context_(std::move(context)),
        script_(std::move(script)),
        mutex_(mutex) {}
  ~ScriptedInstance() override {
    std::lock_guard lock(mutex_);
    record_->destroyed = true;
  }

  Status start() override {
    std::lock_guard lock(mutex_);
    ++record_->starts;
    if (script_.startError) record_->closedItself = true;
    return script_.startError;
  }

  Status close() override {
    std::lock_guard lock(mutex_);
    // Only the first close samples the context, which shows whether the owner cancelled before
    // closing; later calls just add to the count.
    if (record_->closes++ == 0) record_->cancelledAtFirstClose = context_->cancelled();
    return script_.closeError;
  }

 private:
  std::shared_ptr<InstanceRecord> record_;
  std::shared_ptr<vantun::Context> context_;
  AttemptScript script_;
  std::mutex& mutex_;
};

}  // namespace

Result<vantun::Options> readProcedureFields(std::string_view document) {
  // Matches a comma followed by optional whitespace and a closing bracket, and keeps all but the
  // comma: "[1, ]" becomes "[1 ]", which the strict parser accepts.
  static const std::regex dangling(R"(,(\s*[\]}]))");
  // With exceptions turned off, a syntax error yields a discarded value, which is turned into an
  // Error below.
  nlohmann::json json = nlohmann::json::parse(
      std::regex_replace(std::string(document), dangling, "$1"), nullptr, false);
  if (json.is_discarded()) return Error{"document is not JSON"};
  vantun::Options options;
  // at() throws on a missing key, so "outbounds", "inbounds" and "dns" with its "rules" must be
  // present, even if empty; missing text fields inside the entries just become "".
  for (const auto& outbound : json.at("outbounds")) {
    vantun::OutboundOptions out;
    out.type = outbound.value("type", "");
    out.tag = outbound.value("tag", "");
    out.server = outbound.value("server", "");
    options.outbounds.push_back(out);
  }
  for (const auto& inbound : json.at("inbounds")) {
    vantun::InboundOptions in;
    in.type = inbound.value("type", "");
    in.interface_name = inbound.value("interface_name", "");
    options.inbounds.push_back(in);
  }
  for (const auto& rule : json.at("dns").at("rules")) {
    vantun::DnsRuleOptions out;
    if (rule.contains("domain")) out.domain = rule["domain"].get<std::vector<std::string>>();
    out.server = rule.value("server", "");
    options.dns.rules.push_back(out);
  }
  return options;
}

ScriptedTunnel::ScriptedTunnel(std::vector<AttemptScript> scripts) : scripts_(std::move(scripts)) {}

const AttemptScript& ScriptedTunnel::script() const {
  std::size_t index = attempts_.empty() ? 0 : attempts_.size() - 1;
  // With two scripts, the third attempt has index 2 and min(2, 1) picks the last one. The list
  // must not be empty, or size() - 1 wraps around.
  return scripts_[std::min(index, scripts_.size() - 1)];
}

Result<vantun::Options> ScriptedTunnel::readOptions(std::string_view document) {
  std::lock_guard lock(mutex_);
  // Appended before script() is consulted, since the lookup counts records; a refused document
  // therefore uses up a script too.
  attempts_.push_back(AttemptRecord{.document = std::string(document)});
  if (script().readError) return *script().readError;
  auto options = readProcedureFields(document);
  // Applies only to a document that was read successfully, which must then have at least one
  // outbound.
  if (options && !script().proxyType.empty()) options->outbounds[0].type = script().proxyType;
  return options;
}

Result<std::unique_ptr<vantun::Instance>> ScriptedTunnel::create(
    std::size_t variant, vantun::Options options, std::shared_ptr<vantun::Context> context) {
  std::lock_guard lock(mutex_);
  AttemptRecord& attempt = attempts_.back();
  // The arguments are stored before the scripted failure, so a test can inspect them even when
  // creation is refused; instance then stays null.
  attempt.created = std::move(options);
  attempt.variant = variant;
  attempt.context = context;
  if (script().createError) return *script().createError;
  attempt.instance = std::make_shared<InstanceRecord>();
  return std::unique_ptr<vantun::Instance>(
      std::make_unique<ScriptedInstance>(attempt.instance, context, script(), mutex_));
}

Result<platform::NetInterface> ScriptedTunnel::findInterface(std::string_view name) {
  std::lock_guard lock(mutex_);
  attempts_.back().interfaceAsked = std::string(name);
  if (script().interfaceError) return *script().interfaceError;
  return platform::NetInterface{.name = std::string(name), .hardwareAddress = {}};
}

Result<std::vector<std::string>> ScriptedTunnel::interfaceAddresses(std::string_view name) {
  std::lock_guard lock(mutex_);
  attempts_.back().addressesAsked = std::string(name);
  if (script().addressError) return *script().addressError;
  return script().addresses;
}

std::vector<AttemptRecord> ScriptedTunnel::attempts() const {
  std::lock_guard lock(mutex_);
  // The copied records still point to the live InstanceRecords, so later starts and closes show
  // through them.
  return attempts_;
}

}  // namespace vantrelo::testing

/*
 * Tries the proxy variants in order until one attempt yields a working tunnel. runConnection owns
 * the counting, and attempt does the work of one try: read the options, create and start the
 * engine, check its interface, then probe through it. A failed attempt cancels its context if it
 * had made one and returns a kind, which decides between another try and the next variant. On
 * success the engine passes to the session state and keeps running after the return.
 */
#include "app/session/connection_procedure.h"

#include <string>
#include <thread>

#include "app/log_err.h"
#include "app/session/trace.h"
#include "configs/config_pieces.h"
#include "privileged/variant_options.h"

namespace vantrelo::session {
namespace {

// The kind steers both the retry rule in mayTryAgain and the wording in finalText, so a new kind
// needs a decision in both.
enum class Failure { kDocument, kCreation, kStart, kInterface, kAddress, kProbe };

struct AttemptFailure {
  Failure kind;
  Error error;
};

// A document failure or a failed probe moves straight on to the next variant; the other kinds may
// repeat the same one.
bool mayTryAgain(Failure kind) { return kind != Failure::kDocument && kind != Failure::kProbe; }

std::string finalText(Failure kind) {
  const std::string engine(vantun::kProductName);
  switch (kind) {
    case Failure::kDocument:
      return "something went wrong, error: couldn't parse " + engine + " config";
    case Failure::kCreation:
      return "something went wrong, error: couldn't create " + engine + " instance";
    case Failure::kStart:
      return "something went wrong, error: couldn't start " + engine;
    case Failure::kInterface:
      return "something went wrong, error: interface wasn't created";
    case Failure::kAddress:
      return "VPN tunnel has no IP";
    case Failure::kProbe:
      return "something went wrong, error: couldn't ping FiveM";
  }
  return {};
}

std::string bracketedList(const std::vector<std::string>& items) {
  std::string text = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) text += ' ';
    text += items[i];
  }
  return text + "]";
}

// One attempt on variant `index` (0 to 4). Nothing means the session runs.
std::optional<AttemptFailure> attempt(const ConnectionSetup& setup, std::size_t index) {
  auto options = setup.tunnel.readOptions(configs::buildDocument(index, setup.uuid));
  if (!options) return AttemptFailure{Failure::kDocument, options.error()};
  // The same checks and change as the tunnel helper makes on its own reading of the document.
  if (auto refused = helper::prepareVariantOptions(*options)) {
    return AttemptFailure{Failure::kDocument, *refused};
  }
  traceErrorLine("Setting server: " + options->outbounds[0].server);
  // Copied now because `options` is moved into create below. Both lists need at least one entry at
  // this point.
  const std::string interfaceName = options->inbounds[0].interface_name;

  // Shared by the engine and the watcher's callback, which captures its own copy, so cancelling it
  // from either side reaches the same context.
  auto context = vantun::Context::make();
  auto created = setup.tunnel.create(index, std::move(*options), context);
  if (!created) {
    context->cancel();
    return AttemptFailure{Failure::kCreation, created.error()};
  }
  std::unique_ptr<vantun::Instance> instance = std::move(created).value();
  if (auto failed = instance->start()) {
    context->cancel();  // the instance has closed itself
    return AttemptFailure{Failure::kStart, *failed};
  }
  // Used on each failure after a successful start. The result of close is dropped because the
  // attempt already has a failure to report.
  const auto release = [&] {
    context->cancel();
    (void)instance->close();
  };

  traceLine({"Checking interface:", interfaceName});
  auto found = setup.tunnel.findInterface(interfaceName);
  if (!found) {
    release();
    return AttemptFailure{Failure::kInterface, found.error()};
  }
  auto addresses = setup.tunnel.interfaceAddresses(found->name);
  // A failed query and an empty list count as the same kind of failure.
  if (!addresses || addresses->empty()) {
    release();
    // An interface without addresses is a failure even though nothing reported an error.
    return AttemptFailure{Failure::kAddress, addresses ? Error{} : addresses.error()};
  }
  traceLine({"[INFO] Tunnel found:", found->name, "with IP", bracketedList(*addresses)});

  // Started before the wait and the probes, so that a stop request made during them can already
  // cancel the context.
  SessionState::WatcherLease watcher = setup.state.startWatcher([context] { context->cancel(); });
  std::this_thread::sleep_for(setup.settleTime);
  // One failing target fails the whole attempt, and the targets after it are not probed. With no
  // targets the attempt passes on its interface check alone.
  for (const auto& target : setup.probeTargets) {
    ProbeResult probe = checkPing(target, setup.probe);
    if (probe.error || probe.statusFlag == 1) {
      release();  // the watcher ends with the attempt, when `watcher` goes
      return AttemptFailure{Failure::kProbe, probe.error.value_or(Error{})};
    }
  }
  // Ownership moves to the state here and `instance` becomes empty, so `release`, which uses it by
  // reference, must not be called after this line.
  setup.state.setActiveEngine(std::move(instance));
  watcher.release();  // it waits for the stop request of this session
  return std::nullopt;
}

}  // namespace

Status runConnection(const ConnectionSetup& setup) {
  const int variants = static_cast<int>(configs::kVariantCount);
  // Counted from 1 for the trace lines; attempt gets the index from 0.
  int variant = 1;
  int tryNumber = 1;
  for (;;) {
    traceLine({"tryCount", std::to_string(tryNumber)});
    auto failure = attempt(setup, static_cast<std::size_t>(variant - 1));
    if (!failure) return ok();

    LogErr(failure->error);
    // With two tries per variant, five variants allow at most ten attempts. A variant whose
    // document fails uses up just one.
    if (mayTryAgain(failure->kind) && tryNumber < kTriesPerVariant) {
      traceLine(
          {"Trying again", std::to_string(tryNumber + 1), "of", std::to_string(kTriesPerVariant)});
      ++tryNumber;
      continue;
    }
    // The returned text reflects the last variant's final failure only; the earlier ones appear
    // just in the log.
    if (variant == variants) return fail(finalText(failure->kind));
    // After a document failure the line names the variant that failed, not the next one.
    const int shown = failure->kind == Failure::kDocument ? variant : variant + 1;
    // If variant 2 of 5 fails its probe this prints "Next config 3 of 5"; if its document fails,
    // "Next config 2 of 5". Both go on with variant 3.
    traceLine({"Next config", std::to_string(shown), "of", std::to_string(variants)});
    ++variant;
    tryNumber = 1;
  }
}

}  // namespace vantrelo::session

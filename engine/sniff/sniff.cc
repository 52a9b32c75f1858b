/*
 * Settles a flow's protocol by asking the parsers in turn. Streams are judged afresh from the
 * whole prefix on each call, with nothing kept between calls. Datagram flows keep QUIC state until
 * the first final answer, which is then repeated.
 */
#include "engine/sniff/sniff.h"

#include "engine/sniff/dns_sniffer.h"
#include "engine/sniff/http_sniffer.h"
#include "engine/sniff/quic_sniffer.h"
#include "engine/sniff/tls_sniffer.h"

namespace vantun::sniff {

SniffOutcome sniffStream(std::span<const uint8_t> firstBytes) {
  if (firstBytes.size() > kStreamSniffLimit) firstBytes = firstBytes.first(kStreamSniffLimit);
  bool waiting = false;
  for (auto sniffer : {&sniffTls, &sniffHttp, &sniffDnsStream}) {
    SniffOutcome outcome = sniffer(firstBytes);
    if (outcome.status == SniffStatus::recognised) return outcome;
    // One parser still waiting keeps the stream undecided, but a later one may yet recognise it in
    // this same pass.
    if (outcome.status == SniffStatus::needMore) waiting = true;
  }
  return waiting ? SniffOutcome::needMore() : SniffOutcome::notRecognised();
}

DatagramSniffer::DatagramSniffer() = default;
DatagramSniffer::~DatagramSniffer() = default;

SniffOutcome DatagramSniffer::feed(std::span<const uint8_t> datagram) {
  if (decided_) return decision_;
  SniffOutcome outcome;
  if (fed_++ == 0) {
    outcome = sniffDnsDatagram(datagram);
    if (outcome.status != SniffStatus::recognised) {
      quic_ = std::make_unique<QuicSniffer>();
      outcome = quic_->feed(datagram);
    }
  } else {
    // quic_ is set here: a first datagram that was DNS, or that QUIC turned down, already set
    // decided_.
    outcome = quic_->feed(datagram);
  }
  if (outcome.status == SniffStatus::needMore && fed_ >= kMaxSniffDatagrams) {
    outcome = SniffOutcome::recognised("quic", {});  // only QUIC waits for more
  }
  if (outcome.status != SniffStatus::needMore) {
    decided_ = true;
    decision_ = outcome;
  }
  return outcome;
}

SniffOutcome sniffDatagram(std::span<const uint8_t> datagram) {
  return DatagramSniffer().feed(datagram);
}

}  // namespace vantun::sniff

#pragma once

// The service's entry to local pairing: `pair`, the driver that runs one
// pairing over a badge transport and a poll function (hello, reveal, the code
// shown through the caller, polls for PAIR_DONE until a deadline or a
// cancellation, then a time proposal when no signed time reached the badge),
// and PairedPlugin, the plug-in of a PC that a badge remembers: ticket
// sessions, bridge pinning and relay hand-off. No lock, no thread; `pair`
// blocks its caller between polls.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "badgelink/agent/durer_pairing.h"
#include "badgelink/agent/durer_plugin.h"

namespace talvenor::badgelink::paired_plugin {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;
using credential::Signer;
using durer_pairing::PairingResult;
using durer_pairing::TicketSession;
using durer_pairing::TimeSource;
using durer_plugin::BadgeTransport;
using durer_plugin::BridgeInstall;
using durer_session::NowFunction;

class PairingTimedOut : public StateError {
 public:
  static constexpr std::string_view NAME = "PairingTimedOut";
  explicit PairingTimedOut(std::string message) : StateError(NAME, std::move(message), {}) {}
  std::string_view class_name() const noexcept override { return NAME; }
};

struct PairOptions {
  std::string name;
  std::function<void(const std::string& code, std::int64_t allows)> on_code;
  double timeout = 90.0;   // seconds to wait for PAIR_DONE once the code is shown
  double interval = 0.5;   // seconds between polls
  NowFunction clock;       // empty: the system time
  std::function<bool()> cancelled;
  TimeSource time_source;
  std::function<void(double)> sleep;   // empty: core's system sleeper
  std::function<double()> monotonic;   // empty: core's steady clock, in seconds
};

// One pairing attempt. StateError when the badge does not answer the hello or
// answers the reveal; PairingTimedOut on the deadline or a cancellation;
// whatever finish raises (PairingEnded among them).
PairingResult pair(const BadgeTransport& transport, const std::function<std::optional<Bytes>()>& poll,
                   const Signer& signer, const Bytes& machine_pub, PairOptions options = {});

// propose_time, or none when it fails with a badge link error.
std::optional<std::int64_t> _propose(session::SecureSession& session, const BadgeTransport& transport,
                                     std::uint64_t t);

struct PairedOptions {
  NowFunction clock;
  TimeSource time_source;
};

class PairedPlugin {
 public:
  static constexpr bool paired = true;

  PairedPlugin(Signer signer, Bytes machine_pub, Bytes ticket, Bytes k_ticket, PairedOptions options = {});

  // A new established ticket session, its time proposal made when no signed time went out.
  std::unique_ptr<TicketSession> open_session(const BadgeTransport& badge_transport);
  // Stored unparsed; a malformed key fails in handoff_relay.
  void pin_bridge(ByteView identity_pub);
  void handoff_relay(TicketSession& sess, const BridgeInstall& install, ByteView route);
  // The same for the session a pairing just established.
  void handoff_relay(PairingResult& result, const BridgeInstall& install, ByteView route);

  const Signer& signer() const noexcept { return signer_; }
  const Bytes& machine_pub() const noexcept { return machine_pub_; }
  const Bytes& ticket() const noexcept { return ticket_; }
  const std::optional<Bytes>& pinned_bridge() const noexcept { return pinned_bridge_; }

 private:
  Signer signer_;
  Bytes machine_pub_;
  Bytes ticket_;
  crypto::SecretBytes k_ticket_;
  NowFunction clock_;
  TimeSource time_source_;
  std::optional<Bytes> pinned_bridge_;
};

}  // namespace talvenor::badgelink::paired_plugin

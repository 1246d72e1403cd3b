#pragma once

// The PC's side of local pairing and of the ticket sessions that follow it.
// DurerPairing runs one pairing attempt in three calls: hello (commitment to
// the PC's ephemeral key), reveal (opens the commitment, signs the key-stage
// transcript, perhaps carries a time-authority envelope; afterwards `code` is
// the six-digit code to show) and finish (the badge's sealed PAIR_DONE: a
// session, and for a remembered pairing its ticket and ticket key).
// TicketSession is the handshake by which a remembered PC opens a session
// again; propose_time offers the PC's clock over an established session.
// No I/O, no lock: one object, one attempt, one thread at a time.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "badgelink/agent/durer_plugin.h"
#include "badgelink/agent/durer_session.h"
#include "badgelink/protocol/errors.h"
#include "badgelink/protocol/session.h"
#include "badgelink/protocol/transcript.h"

namespace talvenor::badgelink::durer_pairing {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;
using credential::Signer;
using durer_plugin::BadgeTransport;
using durer_session::NowFunction;

// The 16-byte time nonce -> an encoded time-authority envelope, or none.
using TimeSource = std::function<std::optional<Bytes>(const Bytes& nonce)>;

// The badge ended the pairing; `reason` is its one-byte end reason.
class PairingEnded : public StateError {
 public:
  static constexpr std::string_view NAME = "PairingEnded";
  explicit PairingEnded(std::int64_t reason);
  std::int64_t reason() const noexcept { return reason_; }
  std::string_view class_name() const noexcept override { return NAME; }

 private:
  std::int64_t reason_;
};

// "<class name>: <message>": a badge link error by its own class name, any
// other error as "Exception".
std::string error_text(const std::exception& e);

// Asks the time source for an envelope answering `nonce`; none without a
// source. A failing source is recorded in `time_error` and gives none.
std::optional<Bytes> _ask_time(const TimeSource& time_source, ByteView nonce, std::optional<std::string>& time_error);

struct PairingResult {
  std::int64_t days = 0;
  std::shared_ptr<session::SecureSession> session;
  Bytes session_id;
  std::optional<Bytes> ticket;
  std::optional<Bytes> k_ticket;
  std::optional<std::int64_t> time_proposal;

  // The ticket's not_after; 0 without a ticket.
  std::uint64_t not_after() const;
};

struct PairingOptions {
  std::string name;  // UTF-8; cut to its first MAX_NAME bytes
  NowFunction clock;
  TimeSource time_source;
};

class DurerPairing {
 public:
  DurerPairing(Signer signer, Bytes machine_pub, PairingOptions options = {});
  DurerPairing(const DurerPairing&) = delete;
  DurerPairing& operator=(const DurerPairing&) = delete;

  Bytes hello();
  Bytes reveal(ByteView key_frame);
  // StateError "no code shown yet" before a reveal and after the attempt closed.
  PairingResult finish(ByteView done_frame);

  std::int64_t allows = 0;
  std::optional<std::string> code;
  std::optional<std::string> time_error;
  bool brought_time = false;

 private:
  Signer signer_;
  Bytes machine_pub_;
  Bytes name_;
  NowFunction clock_;
  crypto::PrivateKey eph_;
  Bytes nonce_;
  transcript::Transcript tr_;
  std::optional<crypto::SecretBytes> z_;
  TimeSource time_source_;
};

struct TicketOptions {
  NowFunction clock;
  TimeSource time_source;
};

class TicketSession {
 public:
  TicketSession(Bytes ticket, Bytes k_ticket, Signer signer, Bytes machine_pub, TicketOptions options = {});
  TicketSession(const TicketSession&) = delete;
  TicketSession& operator=(const TicketSession&) = delete;

  Bytes handle_msg1(ByteView raw);
  // Returns the frame for a further message: always empty.
  Bytes handle_msg3(ByteView raw);

  const Bytes& ticket() const noexcept { return ticket_; }
  const Bytes& machine_pub() const noexcept { return machine_pub_; }

  int clock_flags = 0;
  std::optional<session::SecureSession> session;
  std::optional<Bytes> session_id;
  std::optional<std::string> time_error;
  bool brought_time = false;
  // Set by the paired-PC plug-in after the handshake.
  std::optional<std::int64_t> time_proposal;

 private:
  struct Context {
    crypto::SecretBytes z;
    transcript::Transcript tr;
  };

  Bytes ticket_;
  crypto::SecretBytes k_ticket_;
  Signer signer_;
  Bytes machine_pub_;
  NowFunction clock_;
  TimeSource time_source_;
  std::optional<Context> ctx_;
};

// The badge's one-byte answer to the proposed time `t`.
int propose_time(session::SecureSession& session, const BadgeTransport& transport, std::uint64_t t);

// The PAIR_SESSION frame without fields: 0xCB 0x54.
Bytes session_request();

}  // namespace talvenor::badgelink::durer_pairing

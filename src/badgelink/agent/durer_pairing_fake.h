#pragma once

// Scripted badge ends for the PC's pairing and ticket-session tests, built
// from the pairing primitives: they check what a badge checks of the PC's
// frames (commitment, reveal signature, ticket MAC and signature) and answer
// with the frames a case needs.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "badgelink/protocol/crypto.h"
#include "badgelink/protocol/session.h"
#include "badgelink/protocol/transcript.h"
#include "badgelink/protocol/wire.h"

namespace talvenor::badgelink::durer_pairing {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

class PairingBadge {
 public:
  explicit PairingBadge(std::int64_t allows = 2);

  // PAIR_KEY answering `hello`; `extra` fields replace or add to the key frame's.
  Bytes key_frame(const Bytes& hello, wire::Fields extra = {});
  // Checks the commitment and the machine key's signature (CryptoError /
  // CredentialError), derives the shared secret and the code.
  void accept_reveal(const Bytes& reveal);
  // PAIR_DONE sealing `inner` (or, with `z_override`, under another secret).
  Bytes done(const wire::Fields& inner, std::optional<Bytes> z_override = std::nullopt);
  // The inner TLV of a remembered pairing: days, a ticket for the PC's machine key, a fresh ticket key.
  wire::Fields remembered(std::int64_t days, std::uint64_t now);
  // The badge's side of the session after `done`.
  session::SecureSession session_after(const Bytes& done_frame) const;

  crypto::PrivateKey eph = crypto::generate_p256();
  Bytes nonce = crypto::random_bytes(16);
  std::int64_t allows;
  std::string code;
  Bytes time_envelope;  // the reveal's P_CLOCK, when it had one
  Bytes ticket, k_ticket;

 private:
  Bytes hello_;
  transcript::Transcript tr_;
  crypto::SecretBytes z_;
  Bytes th_reveal_;
};

class TicketBadge {
 public:
  TicketBadge(Bytes ticket, Bytes k_ticket) : ticket_(std::move(ticket)), k_ticket_(std::move(k_ticket)) {}

  Bytes msg1(wire::Fields extra = {});
  // Checks the PC's MAC and signature; answers with its own MAC under `role`.
  Bytes msg3(const Bytes& msg2, std::string_view role = "badge");

  wire::TlvFields msg2_inner;
  std::optional<session::SecureSession> session;
  Bytes session_id;

 private:
  Bytes ticket_, k_ticket_;
  std::optional<crypto::PrivateKey> eph_;
  Bytes msg1_;
};

}  // namespace talvenor::badgelink::durer_pairing

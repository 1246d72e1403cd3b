#pragma once

// A scripted badge end for the PC's session tests: an organisation with a
// fixed anchor key, the credentials it issues, and a badge that answers one
// "custom" handshake and then management records on the session it agreed.
// Built from the wire and crypto primitives only; it checks what a badge
// checks of msg2 (the PC's signature under its agent credential's key).

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "badgelink/protocol/credential.h"
#include "badgelink/protocol/crypto.h"
#include "badgelink/protocol/session.h"
#include "badgelink/protocol/wire.h"

namespace talvenor::badgelink::durer_session {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

// A P-256 key made from a label, the same in every run.
crypto::PrivateKey fixed_key(std::string_view label);

struct TestOrg {
  crypto::PrivateKey anchor = fixed_key("org anchor");
  Bytes anchor_pub = crypto::public_bytes(anchor);

  Bytes issue(credential::CredType type, const Bytes& subject, std::uint64_t not_before = 1000,
              std::uint64_t not_after = 2000000000,
              credential::Scope scope = credential::Scope::RELAY | credential::Scope::OBSERVE) const;
  Bytes clock_envelope(std::uint64_t t_issue, std::uint64_t not_after, const Bytes& nonce = {}) const;
};

class ScriptedBadge {
 public:
  using Reply = std::function<Bytes(std::int64_t kind, const Bytes& body)>;

  ScriptedBadge(const TestOrg& org, std::string_view owner_label = "badge owner");

  // msg1 with a fresh ephemeral key; `extra` fields are added as given
  // (S_TIME_NONCE, S_CLOCK_STATE, or anything a test wants in the transcript).
  Bytes msg1(wire::Fields extra = {});
  // Opens msg2 as a badge does (CryptoError on a bad PC signature), answers
  // msg3 and keeps the badge's side of the session.
  Bytes msg3(const Bytes& msg2);

  // The transport of one open_session: an empty request gives msg1, the next
  // request (msg2) gives msg3, later requests go to `reply` over the session.
  std::function<std::optional<Bytes>(const Bytes&)> transport();
  // Seals one record from the badge on the management channel.
  Bytes seal(const Bytes& record);

  crypto::PrivateKey owner = fixed_key("badge owner");
  Bytes membership;  // issued by the org for `owner`
  wire::Fields msg1_extra;
  Reply reply;       // kind, body -> reply record (kind byte and body)
  std::optional<session::SecureSession> session;
  Bytes session_id;
  wire::TlvFields msg2_inner;  // what the PC sealed into msg2
  std::vector<Bytes> sent;     // every request the PC sent, in order
  std::vector<Bytes> requests; // decrypted management records the PC sent

 private:
  std::optional<crypto::PrivateKey> eph_;
  Bytes msg1_;
};

}  // namespace talvenor::badgelink::durer_session

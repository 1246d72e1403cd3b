#pragma once

// The PC's end of the secure-session handshake with a badge that holds an
// organisation membership: the badge opens with msg1 (its ephemeral key and
// clock state), the PC answers msg2 (its ephemeral key; sealed: its agent
// credential, its signature and perhaps a clock envelope), the badge closes
// with msg3 (sealed: its membership credential and signature). No I/O: the
// caller carries the bytes. Also the factory that picks the handshake variant.
//
// One object per connection attempt, driven by one thread at a time.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "badgelink/protocol/credential.h"
#include "badgelink/protocol/session.h"
#include "badgelink/protocol/transcript.h"

namespace talvenor::badgelink::durer_session {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;
using credential::Credential;
using credential::Signer;

// Whole seconds since the Unix epoch.
using NowFunction = std::function<std::uint64_t()>;
// (badge's clock nonce, clock-state flags) -> encoded clock envelope, or none.
using ClockSource = std::function<std::optional<Bytes>(const Bytes& nonce, int flags)>;

// The system time with the fraction dropped.
std::uint64_t system_now();

// A handshake variant this build does not carry ("edhoc"). Not a badge link
// error: no frame was exchanged, the choice itself cannot be served.
class HandshakeUnavailable : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Decodes the badge's credential, requires the MEMBERSHIP type and verifies
// it against the anchor at `now`, with a not-before tolerance of seven days.
Credential verify_membership(ByteView blob, ByteView anchor_pub, std::uint64_t now);

// The 64-byte raw signature of `data`: a private key signs itself, a signer
// bound to a key store signs there. Errors pass through.
Bytes _sign(const Signer& signer, ByteView data);

struct SessionOptions {
  NowFunction clock;          // empty: system_now
  ClockSource clock_source;   // empty: no clock envelope is offered
};

class DurerSession {
 public:
  DurerSession(Bytes durer_cred, Signer signer, Bytes anchor_pub, SessionOptions options = {});

  DurerSession(const DurerSession&) = delete;
  DurerSession& operator=(const DurerSession&) = delete;

  // msg2 for the badge's msg1. StateError "expected SESSION_MSG1"; frame and
  // point errors; the signer's and the clock source's errors unchanged.
  Bytes handle_msg1(ByteView raw);
  // Establishes the session; a failure leaves the pending handshake as it
  // was. StateError "no session in progress" / "expected SESSION_MSG3".
  // Returns the frame for a further message: always empty for this variant.
  Bytes handle_msg3(ByteView raw);

  int clock_flags = 0;
  std::optional<session::SecureSession> session;
  std::optional<Credential> peer_cred;
  std::optional<Bytes> session_id;

 private:
  struct Context {
    crypto::SecretBytes z;
    transcript::Transcript transcript;
  };

  Bytes cred_;
  Signer signer_;
  Bytes anchor_;
  NowFunction clock_;
  ClockSource clock_source_;
  std::optional<Context> ctx_;
};

inline constexpr const char* HANDSHAKE_ENV = "BADGELINK_HANDSHAKE";

// A new session whose handshake has not begun. With no (or an empty)
// `handshake`, BADGELINK_HANDSHAKE names it, read at each call; unset means
// "custom". "edhoc": HandshakeUnavailable; any other name but "custom":
// std::invalid_argument "unknown handshake '<name>'". Nothing is sent.
std::unique_ptr<DurerSession> new_durer_session(Bytes durer_cred, Signer signer, Bytes anchor_pub,
                                                const std::optional<std::string>& handshake = std::nullopt,
                                                SessionOptions options = {});

}  // namespace talvenor::badgelink::durer_session

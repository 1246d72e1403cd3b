#pragma once

// The organisation's certificate authority on the console side: it signs
// credentials, clock envelopes and management commands with the organisation
// key held in a key store under a handle, and opens the answers a badge seals
// to the organisation's envelope key. It holds no private key and does no I/O;
// key generation, signing and ECDH happen inside the store.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "badgelink/agent/keystore.h"
#include "badgelink/protocol/clock.h"
#include "badgelink/protocol/command.h"
#include "badgelink/protocol/credential.h"

namespace talvenor::badgelink::qdm_ca {

using crypto::Bytes;
using crypto::ByteView;
using credential::Claims;
using credential::CredType;
using credential::Scope;

inline constexpr std::int64_t DEVICE_CRED_TTL = 630720000;  // seconds: 7300 days
inline constexpr std::int64_t MEMBERSHIP_TTL = 31536000;    // seconds: 365 days
inline constexpr std::int64_t DURER_CRED_TTL = 86400;
inline constexpr Scope DURER_DEFAULT_SCOPE = Scope::RELAY | Scope::OBSERVE | Scope::ENROLL_RELAY;
inline constexpr std::int64_t CLOCK_WINDOW = 86400;
inline constexpr std::int64_t COMMAND_TTL = 86400;
inline constexpr std::int64_t FIND_TTL = 300;
inline constexpr std::int64_t MESSAGE_TTL = 3600;
inline constexpr std::int64_t NOTIFY_MAX_WINDOW = 3600;
// A credential's default not_before lies this far before its issue time.
inline constexpr std::int64_t NOT_BEFORE_SKEW = 60;

// Whole seconds since the Unix epoch.
using Clock = std::function<std::int64_t()>;
// The system's wall-clock time, the fraction dropped.
std::int64_t _default_clock();

struct OrgCAOptions {
  std::string handle = "org_issuing";
  Clock clock = _default_clock;
  std::int64_t clock_epoch = 1;
};

struct DurerOptions {
  Scope scope = DURER_DEFAULT_SCOPE;
  std::int64_t ttl = DURER_CRED_TTL;
  std::optional<std::string> pc_name;
};

struct ClockOptions {
  Bytes nonce;
  std::int64_t window = CLOCK_WINDOW;
};

// `counter` is unsigned 64-bit, so 2^64 cannot be passed at all; 0 is refused.
struct CommandOptions {
  std::optional<std::int64_t> ttl;
  Bytes nonce;
  // Seconds since the epoch; a fraction is dropped.
  std::optional<double> not_after;
};

struct IssueOptions {
  std::optional<std::int64_t> not_before;
  Claims claims;
};

class OrgCA {
 public:
  // KeyStoreError "no signing key for org '<org>' at handle '<h>'; refusing to
  // continue (create it explicitly with OrgCA.create)" when the store has no
  // key at the handle. Never generates a key.
  OrgCA(std::string org_id, std::shared_ptr<KeyStore> keystore, OrgCAOptions options = {});

  // New signing key at the handle (KeyStoreError "... already in use" when
  // taken), and an envelope key unless one exists already; no roll-back.
  static OrgCA create(std::string org_id, std::shared_ptr<KeyStore> keystore, OrgCAOptions options = {});

  const std::string org_id;
  // Stamped into clock envelopes; one fetch-and-add per bump.
  std::atomic<std::int64_t> clock_epoch;

  OrgCA(OrgCA&& other) noexcept;
  OrgCA& operator=(OrgCA&&) = delete;

  const Bytes& anchor_pub() const noexcept { return anchor_pub_; }
  const Bytes& anchor_kid() const noexcept { return anchor_kid_; }
  // Asked of the store on every call.
  std::optional<Bytes> envelope_pub() const;

  // The badge's answer in clear; open_sealed's errors and the store's pass through.
  Bytes open_answer(ByteView command, ByteView sealed) const;

  credential::Credential issue_device(ByteView device_pub) const;
  credential::Credential issue_bridge(ByteView bridge_pub) const;
  credential::Credential issue_membership(ByteView owner_pub) const;
  credential::Credential issue_durer(ByteView durer_pub, const DurerOptions& options = {}) const;
  clock::ClockEnvelope issue_clock(const ClockOptions& options = {}) const;
  // std::invalid_argument with the refusal's text; nothing is signed then.
  command::SignedCommand issue_command(ByteView owner_pub, std::uint64_t counter, std::int64_t op, ByteView body,
                                       const CommandOptions& options = {}) const;
  std::int64_t bump_clock_epoch();

  credential::Credential _issue(CredType cred_type, ByteView subject_pub, Scope scope, std::int64_t ttl,
                                const IssueOptions& options = {}) const;

 private:
  credential::Signer signer() const;

  std::shared_ptr<KeyStore> ks_;
  std::string handle_;
  std::string envelope_;
  Clock clock_;
  Bytes anchor_pub_;
  Bytes anchor_kid_;
};

}  // namespace talvenor::badgelink::qdm_ca

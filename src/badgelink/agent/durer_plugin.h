#pragma once

// The PC's agent role on the badge link, one object per machine: it holds the
// agent key (by handle, in a key store), the machine's DURER credential with
// the organisation anchor it was verified against, the pinned bridge's
// identity key, a one-entry clock-envelope cache with its provider, the
// retired badge owners and the enrollment relay. It opens sessions with
// badges, hands relay keys to the bridge, supplies and corrects badge clocks
// and carries management requests, signed commands and enrollment relays.
//
// Made as a shared_ptr: the clock source a session receives holds the plug-in.
// Fields that another thread may replace while sessions read them are whole
// values swapped as one (credential and anchor as one record), so a reader
// sees the old or the new value, never a mix. Work on one badge (one session)
// is serialised by the caller; the plug-in starts no thread and takes no lock.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "badgelink/agent/badge_clock.h"
#include "badgelink/agent/durer_relay.h"
#include "badgelink/agent/durer_session.h"
#include "badgelink/agent/keystore.h"
#include "badgelink/protocol/command.h"
#include "badgelink/protocol/errors.h"
#include "badgelink/protocol/status.h"

namespace talvenor::badgelink::durer_plugin {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;
using durer_session::DurerSession;
using durer_session::NowFunction;

// One frame to one badge and its reply; none when no reply came.
using BadgeTransport = std::function<std::optional<Bytes>(const Bytes&)>;
// Hands a relay-key install frame to the pinned bridge; true once the bridge
// confirmed the relay key with the badge.
using BridgeInstall = std::function<bool(const Bytes&)>;
// A clock nonce (empty: unchallenged) -> an encoded clock envelope; fails by throwing.
using ClockProvider = std::function<Bytes(const Bytes&)>;
// One enrollment frame to the console -> its answer frame, or none.
using QdmPost = std::function<std::optional<Bytes>(const Bytes&)>;

class SignedCommandRequired : public BadgeLinkError {
 public:
  static constexpr std::string_view NAME = "SignedCommandRequired";
  std::string_view class_name() const noexcept override { return NAME; }
  static constexpr std::uint16_t CODE = 0x6985;
  explicit SignedCommandRequired(std::string message = "this operation needs a signed organisation command",
                                 std::string detail = {})
      : BadgeLinkError(NAME, std::move(message), std::move(detail)) {}

 protected:
  std::uint16_t class_code() const noexcept override { return CODE; }
};

// The badge refused a signed command; `code` is the status word itself.
class CommandRefused : public BadgeLinkError {
 public:
  static constexpr std::string_view NAME = "CommandRefused";
  std::string_view class_name() const noexcept override { return NAME; }
  explicit CommandRefused(std::uint16_t sw);
  std::uint16_t sw() const noexcept { return sw_; }

 private:
  std::uint16_t sw_;
};

class BadgeRetired : public CredentialError {
 public:
  static constexpr std::string_view NAME = "BadgeRetired";
  std::string_view class_name() const noexcept override { return NAME; }
  explicit BadgeRetired(std::string message = "the organisation retired this badge", std::string detail = {})
      : CredentialError(NAME, std::move(message), std::move(detail)) {}
};

struct PluginOptions {
  std::string handle = "durer_key";
  NowFunction clock;                     // empty: durer_session::system_now
  std::optional<std::string> handshake;  // none: new_durer_session decides
};

// The relay hand-off both plug-ins run: checks the pin and the session, gives
// up the session's relay channel, wraps it to `bridge` and hands it to `install`.
void _handoff(const Bytes* bridge, std::optional<session::SecureSession>& session,
              const std::optional<Bytes>& session_id, const BridgeInstall& install, ByteView route);
void _handoff(const Bytes* bridge, session::SecureSession* session, const std::optional<Bytes>& session_id,
              const BridgeInstall& install, ByteView route);

inline constexpr std::int64_t DEFAULT_RENEWAL_WINDOW = 2592000;  // seconds: 30 days
inline constexpr int MAX_ENROLL_EXCHANGES = 8;

// One whole value that other threads read while its owner replaces it. A
// short lock rather than std::atomic<std::shared_ptr>: libstdc++ 12's atomic
// load drops its lock bit with a relaxed store, so its read of the pointer is
// not ordered before the next store's write (ThreadSanitizer reports it, and a
// weakly ordered CPU may pair a new pointer with the old count).
template <class T>
class SwappedValue {
 public:
  std::shared_ptr<const T> load() const {
    std::lock_guard lock(mu_);
    return value_;
  }
  // The replaced value is released after the lock, by the parameter.
  void store(std::shared_ptr<const T> value) {
    std::lock_guard lock(mu_);
    value_.swap(value);
  }

 private:
  mutable std::mutex mu_;  // guards value_ for the copy or swap only
  std::shared_ptr<const T> value_;
};

class DurerPlugin : public std::enable_shared_from_this<DurerPlugin> {
 public:
  // Makes sure the agent key exists (generates it when the store has none at
  // the handle; an existing key is kept). Key-store errors pass through.
  static std::shared_ptr<DurerPlugin> create(std::shared_ptr<KeyStore> keystore, PluginOptions options = {});

  DurerPlugin(const DurerPlugin&) = delete;
  DurerPlugin& operator=(const DurerPlugin&) = delete;

  // --- identity, credential, bridge ---

  // The agent key's point, asked of the store on every call.
  Bytes public_key() const;
  // Decodes, requires DURER for this machine's key, verifies against the
  // anchor at the plug-in's clock; only then replaces credential and anchor.
  void install_credential(ByteView credential, ByteView anchor_pub);
  // Checks the point; with a device anchor, also the bridge's BRIDGE
  // credential. Replaces the pin only when every check passed.
  void pin_bridge(ByteView identity_pub, const std::optional<Bytes>& device_cred = std::nullopt,
                  const std::optional<Bytes>& device_anchor = std::nullopt);

  // --- clock provision and correction ---

  // Verifies the envelope against the anchor and caches it (its window and
  // nonce play no part). StateError without an installed credential.
  void install_clock(ByteView envelope);
  bool can_correct_clock() const;
  // An empty function removes the provider.
  void set_clock_provider(ClockProvider provider);
  // The clock source of every session: a challenged envelope for a badge that
  // reports flags and a nonce, else the cached one while fresh, else a refresh.
  std::optional<Bytes> _clock_for(const Bytes& nonce, int flags);
  // Challenge, envelope for that nonce, set; the badge's verdict.
  badge_clock::ClockOutcome correct_clock(DurerSession& sess, const BadgeTransport& badge_transport);

  // --- sessions and relay hand-off ---

  void _require_ready() const;
  void set_retired_owners(const std::vector<Bytes>& owner_kids);
  // A new established session, owned by the caller.
  std::unique_ptr<DurerSession> open_session(const BadgeTransport& badge_transport);
  void handoff_relay(DurerSession& sess, const BridgeInstall& install, ByteView route);

  // --- management operations ---

  Bytes _mgmt(DurerSession& sess, const BadgeTransport& badge_transport, std::int64_t kind, ByteView body = {});
  Bytes ext_apdu(DurerSession& sess, const BadgeTransport& badge_transport, ByteView apdu);
  // (status byte, data).
  std::pair<int, Bytes> vendor(DurerSession& sess, const BadgeTransport& badge_transport, std::int64_t cmd,
                               ByteView payload = {});
  bool membership_needs_renewal(const DurerSession& sess, std::int64_t within = DEFAULT_RENEWAL_WINDOW) const;
  void renew_membership(DurerSession& sess, const BadgeTransport& badge_transport, ByteView membership);
  Bytes command_challenge(DurerSession& sess, const BadgeTransport& badge_transport);
  std::pair<command::CommandReceipt, Bytes> run_command(DurerSession& sess, const BadgeTransport& badge_transport,
                                                        ByteView command);
  status::StatusRecord get_status(DurerSession& sess, const BadgeTransport& badge_transport);
  std::pair<status::StatusRecord, Bytes> attest_status(DurerSession& sess, const BadgeTransport& badge_transport,
                                                       ByteView nonce);
  // Carries the console's enrollment frames to the badge and back, refusing
  // any frame that shows cleartext; at most MAX_ENROLL_EXCHANGES badge
  // answers are posted.
  void relay_enrollment(ByteView hello, const BadgeTransport& badge_transport, const QdmPost& qdm_post);

  // --- read-only views of the fields ---
  std::optional<Bytes> credential() const;
  std::optional<Bytes> anchor() const;
  std::optional<Bytes> pinned_bridge() const;
  std::optional<Bytes> cached_clock() const;
  std::set<Bytes> retired_owners() const;

  const std::optional<std::string> handshake;
  // Its counters are plain members (see durer_relay.h).
  durer_relay::Relay relay;

 private:
  DurerPlugin(std::shared_ptr<KeyStore> keystore, PluginOptions options);

  struct Installed {
    Bytes cred;
    Bytes anchor;
  };
  // The management record of a reply: (kind, body).
  std::pair<std::int64_t, Bytes> exchange(DurerSession& sess, const BadgeTransport& badge_transport,
                                          const Bytes& record);

  std::shared_ptr<KeyStore> ks_;
  std::string handle_;
  NowFunction clock_;
  SwappedValue<Installed> cred_;
  SwappedValue<Bytes> pinned_bridge_;
  SwappedValue<Bytes> cached_clock_;
  SwappedValue<ClockProvider> clock_provider_;
  SwappedValue<std::set<Bytes>> retired_;
};

}  // namespace talvenor::badgelink::durer_plugin

#pragma once

// The service's badge link console client: the anchor that holds the machine's
// agent plug-in with its mode and organisation anchor id (written by token
// responses), the machine key store that offers the enrollment identity key to
// the badge link, the console's "/badgelink/" calls, the silent-hold reporter,
// the console's command nudges, the finding of badges off the bridges and the
// relay of enrollment claims.
//
// The process's anchor is reached through the plain functions at the bottom;
// tests build their own `Anchor` with injected clocks, console and transports.
//
// Locks: `Anchor::mu_` guards the (plug-in, mode, kid) triple only while it is
// copied or replaced; it is never held around a console call, because a refused
// bearer makes enrollment mint on the calling thread and apply its token
// response, which takes it.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "badge/link/badgelink_transport.h"
#include "badgelink/agent/durer_plugin.h"
#include "badgelink/agent/keystore.h"
#include "cloud/enrollment/enrollment_lib_crypto.h"
#include "core/clock.h"
#include "core/http_client.h"
#include "core/p256.h"
#include "core/threads.h"
#include "platform/tls_context.h"

namespace talvenor::cloud {
class KeyStore;
}
namespace talvenor::cloud {
using enrollment_lib::crypto::IdentityKeypair;
}

namespace talvenor::badge::badgelink_durer {

using Json = nlohmann::ordered_json;
using Bytes = std::vector<std::uint8_t>;
using badgelink::durer_plugin::DurerPlugin;
using PluginPtr = std::shared_ptr<DurerPlugin>;
using EnrollmentStore = std::shared_ptr<cloud::KeyStore>;

inline constexpr std::string_view LOGGER_NAME = "talvenor_durer.badgelink_durer";
inline constexpr std::string_view DURER_HANDLE = "durer_key";
inline constexpr std::string_view EVENT_TYPE_BADGELINK = "badgelink";

// Event worker: queued events at most; the stop's join bound.
inline constexpr std::size_t EVENT_QUEUE_MAX = 256;
inline constexpr double EVENT_JOIN_SEC = 5.0;

// Console calls.
inline constexpr double _TIMEOUT = 15;

// Silent-hold reporter.
inline constexpr int SILENT_HOLD_REPORT_SEC = 60;
inline constexpr double SILENT_HOLD_JOIN_SEC = 5.0;

// Finding and claims.
inline constexpr int FIND_TRIES = 10;
inline constexpr double REDELIVER_SEC = 2.0;
inline constexpr double FORCE_CONNECT_EVERY_SEC = 20.0;
inline constexpr std::int64_t FORCE_CONNECT_MAX_MS = 65000;
inline constexpr double CODE_POLL_SEC = 1.0;
using badgelink_transport::CLAIM_LIFETIME_SEC;

// ---------------------------------------------------------------- event sink

// Where badge link events go: the event hub's two operations. An empty member
// is an operation the sink does not offer.
struct EventSink {
  std::function<void(const Json& data, const std::string& type, const Json& before, const Json& after)> add_event;
  std::function<void(const std::string& mac_text, std::int64_t timeout_ms)> force_connect_badge;
};

// ---------------------------------------------------------------- base64, identifiers, MACs

// Standard base64 with padding.
std::string _b64(const Bytes& data);
// Strict standard base64 of a JSON text; anything else throws
// std::invalid_argument "expected base64".
Bytes _b64d(const Json& value);
// Letters and digits as Unicode defines them, at least one.
bool valid_identifier(std::string_view id);
// The identifier in a URL path: its UTF-8 bytes outside ASCII letters and
// digits percent-encoded in upper-case hexadecimal.
std::string path_segment(std::string_view id);
// Python's str() of a JSON value ("True", "4.0", "42", "abc").
std::string json_text(const Json& value);
// Python's truthiness of a JSON value.
bool truthy(const Json& value);
// A MAC text with every ":" removed, read as hexadecimal pairs (blanks
// between pairs allowed); the hexadecimal reader's std::invalid_argument.
Bytes parse_mac_text(const Json& value);
std::string mac_upper(const Bytes& mac);   // "A1B2C3D4E5F6"
std::string mac_lower(const Bytes& mac);   // "a1b2c3d4e5f6"
std::string mac_colons(const Bytes& mac);  // "A1:B2:C3:D4:E5:F6"

// ---------------------------------------------------------------- console calls

// One POST of the console: (path, body) -> the parsed JSON answer.
using QdmPost = std::function<Json(const std::string& path, const Json& body)>;

// What `_qdm_post` uses; empty members take the process's own.
struct QdmPostDeps {
  std::function<std::optional<std::string>()> auth_token;  // settings_client::_get_auth_token
  std::function<std::optional<std::string>(const std::optional<std::string>& stale, std::string_view reason)>
      refresh;  // machine::minted_token::refresh
  // One POST on a new gated session: (url, JSON body, bearer, time-out) -> answer.
  std::function<core::http::Response(const std::string& url, const Json& body, const std::string& bearer,
                                     double timeout)>
      send;
  std::function<std::string(std::string_view path)> url;  // settings::qdm_http::url
  double timeout = _TIMEOUT;
  // Trust and proxy of the POST (null / none: the platform's and the environment's).
  platform::tls::TlsContextPtr tls_context;
  std::optional<std::string> proxy;
  // A stop on it abandons the POST, also one the console holds open (core::http::Cancelled).
  std::stop_token cancel;
};

// The one request path of every console call (one retry after a 401 with a
// fresh token). Throws std::runtime_error "no machine token yet", the HTTP
// client's errors (core::http::HttpError for 400 and up) and its JSON error.
Json _qdm_post(const std::string& path, const Json& body, const QdmPostDeps& deps = {});

struct FirmwareAuthorization {
  std::string command_id;
  Bytes command;
  std::string sha256;
  std::string mac;
};
using CommandList = std::vector<std::pair<std::string, std::optional<Bytes>>>;

// The console's badge link endpoints over one post function.
class ConsoleCalls {
 public:
  explicit ConsoleCalls(QdmPost post = {});

  Bytes _clock_from_qdm(const Bytes& nonce) const;
  Bytes membership_from_qdm(const Bytes& owner_pub) const;
  std::pair<CommandList, Bytes> fetch_commands(const Bytes& owner_pub) const;
  CommandList commands_from_qdm(const Bytes& owner_pub) const;
  Json status_to_qdm(const Bytes& owner_pub, const Bytes& nonce, const Bytes& signed_status) const;
  Bytes sign_command_from_qdm(const std::string& command_id, const Bytes& nonce) const;
  std::optional<FirmwareAuthorization> firmware_authorization_from_qdm(const Json& push_command_id) const;
  void command_result_to_qdm(const std::string& command_id, const std::optional<Bytes>& reply = std::nullopt,
                             std::optional<std::int64_t> sw = std::nullopt) const;
  // `mac`: the badge key, written in upper-case hexadecimal.
  Json late_release_to_qdm(const Bytes& mac, const Bytes& frame) const;

  Json post(const std::string& path, const Json& body) const { return post_(path, body); }
  // The same POST, abandoned when `cancel` is stopped (core::http::Cancelled): for a poll the
  // console may hold open. A POST handed in at construction runs as it is.
  Json post(const std::string& path, const Json& body, std::stop_token cancel) const;

 private:
  QdmPost post_;
  bool own_post_ = false;  // post_ is _qdm_post
};

// ---------------------------------------------------------------- machine key store

// The private key of an enrollment key store's pair as a P-256 key (shared,
// not copied); KeyStoreError when the pair is not a P-256 key.
core::p256::PrivateKey p256_private(const cloud::IdentityKeypair& pair);

// The enrollment identity key offered to the badge link under DURER_HANDLE,
// for its public point and signatures only. The loaded key is kept while the
// file it came from is unchanged (same device, inode, size and modification
// time); a rotated, replaced or removed key file is read again.
class MachineKeyStore final : public badgelink::KeyStore {
 public:
  explicit MachineKeyStore(EnrollmentStore store);

  Bytes generate(std::string_view handle, bool ephemeral = false) override;
  Bytes public_key(std::string_view handle) override;
  Bytes sign(std::string_view handle, ByteView data) override;
  SecretBytes ecdh(std::string_view handle, ByteView peer_point) override;
  bool exists(std::string_view handle) override;
  void remove(std::string_view handle) override;
  std::string type_name() const override { return "MachineKeyStore"; }

 private:
  void _check(std::string_view handle) const;
  std::shared_ptr<const core::p256::PrivateKey> _priv() const;

  // Which key file, and its device, inode, size and modification time.
  struct FileStamp {
    bool sealed = false;
    std::uint64_t dev = 0, ino = 0;
    std::int64_t size = 0, mtime_ns = 0;
    bool operator==(const FileStamp&) const = default;
  };
  std::optional<FileStamp> _stamp() const;

  const EnrollmentStore _store;
  mutable std::mutex _mu;  // guards the two below
  mutable std::optional<FileStamp> _loaded_stamp;
  mutable std::shared_ptr<const core::p256::PrivateKey> _loaded;
};

// ---------------------------------------------------------------- carriage and transports

// The live sessions and the carriage operations as this module reaches them.
// An empty member answers none (path not available).
struct Carriage {
  // None: no live session; else whether it runs over the badge's USB cable.
  std::function<std::optional<bool>(const Bytes& mac)> live_on_usb;
  std::function<std::optional<std::int64_t>(const PluginPtr&, const Bytes& mac)> run_commands;
  std::function<std::optional<std::int64_t>(const PluginPtr&, const Bytes& mac)> run_commands_usb;
  std::function<std::optional<std::int64_t>(const PluginPtr&, const Bytes& mac)> run_commands_silent;
  std::function<bool(const Bytes& mac)> hold_silently;
  std::function<std::optional<std::int64_t>(const PluginPtr&, const Bytes& mac)> run_commands_connected;
};

// A transport of a claim: one frame in, the badge's answer out; it raises
// BadgeTransportError or BadgeNotCapable. `close` and `relink` are optional.
class Transport {
 public:
  using RelinkFn = std::function<std::unique_ptr<Transport>()>;
  virtual ~Transport() = default;
  virtual std::optional<Bytes> operator()(const Bytes& frame) = 0;
  virtual bool has_close() const { return false; }
  virtual void close() {}
  virtual bool has_relink() const { return false; }
  virtual void set_relink(RelinkFn) {}
  // A wait for the badge's receipt ends early once `cancelled` answers true.
  virtual void set_cancel(std::function<bool()>) {}
};
using TransportPtr = std::unique_ptr<Transport>;
using TransportFor = std::function<TransportPtr(const Bytes& mac, std::optional<double> claim_deadline)>;

// A badge tunnel as a claim transport (close and relink offered).
TransportPtr tunnel_transport(std::unique_ptr<badgelink_transport::BadgeTunnel> tunnel);

// ---------------------------------------------------------------- anchor

struct AnchorOptions {
  const core::Clock* clock = nullptr;  // null: the system clock
  core::Sleeper* sleeper = nullptr;    // every pause (`_sleep`); null: the system sleeper
  QdmPost post;                        // empty: _qdm_post
  std::function<bool()> cloud_sync_enabled;                 // empty: the cloud-sync gate
  std::function<std::vector<Bytes>()> silent_holds;         // empty: the transport's
  std::function<bool(const Bytes& mac)> badge_on_a_bridge;  // empty: the transport's
  TransportFor transport_for;                               // empty: badge_transport_for
  // The plug-in's options for new plug-ins (its clock, in tests).
  badgelink::durer_plugin::PluginOptions plugin_options;
};

struct Status {
  std::string mode;
  bool credential = false;
  std::optional<std::string> org_anchor_kid;
};

class Anchor {
 public:
  explicit Anchor(AnchorOptions options = {});
  ~Anchor();
  Anchor(const Anchor&) = delete;
  Anchor& operator=(const Anchor&) = delete;

  // ---- state
  PluginPtr current() const;
  std::string mode() const;
  Status status() const;
  Json status_json() const;
  bool drop_credential(const std::string& reason);
  void note_enrollment_store(EnrollmentStore store);
  bool expects_qdm() const;
  bool qdm_answered() const { return _answered.load(); }
  void attach_events(std::optional<EventSink> sink);
  // Hands the event to the worker without waiting.
  void report(const std::string& change, const Json& fields = Json::object());
  // Stops the event worker and the silent-hold reporter within bounded joins,
  // after cancelling the claims.
  void shutdown();
  // Every claim's waits (for its badge, its code, its receipt) end from now on,
  // as at the claim's deadline. For the stop: it is not undone.
  void cancel_claims();
  bool claims_cancelled() const { return claims_stop_.stop_requested(); }

  // ---- token response
  void apply_token_response(const Json& resp, const EnrollmentStore& enrollment_store);

  // ---- silent holds
  std::optional<std::size_t> report_silent_holds();
  void start_silent_hold_reports();
  std::optional<std::vector<std::string>> last_holds() const;
  bool silent_hold_reporter_started() const;

  // ---- nudges
  void set_carriage(Carriage carriage);
  Json handle_commands_nudge(const Json& payload, const std::function<void(const Json&)>& publish = {});
  Json _carry_commands(const PluginPtr& plugin, const Bytes& mac, const Json& payload, bool& tried);
  TransportPtr badge_transport_for(const Bytes& mac, std::optional<double> claim_deadline = std::nullopt);

  // ---- finding and claims
  void _reconnect(const Bytes& mac, double left);
  bool _on_a_bridge(const Bytes& mac);
  TransportPtr _find(const std::string& claim_id, const Bytes& mac, double deadline, const TransportFor& transport_for);
  Json handle_enroll_relay(const Json& payload, TransportFor transport_for = {});
  static double _claim_lifetime(const Json& payload);
  std::optional<Bytes> _await_result(const std::string& claim_id, double deadline);

  const ConsoleCalls& console() const { return console_; }
  double monotonic() const;
  void _sleep(double seconds);
  // A claim's pause; true when the claims were cancelled (before or during it).
  bool _claim_pause(double seconds);

 private:
  struct Triple {
    PluginPtr plugin;
    std::string mode = "off";
    std::optional<std::string> kid;
  };
  struct QueuedEvent {
    std::string change;
    Json data;
  };
  void event_loop(std::stop_token st);
  void hold_loop(std::stop_token st);
  void set_off();

  AnchorOptions options_;
  const core::Clock& clock_;
  core::Sleeper& sleeper_;
  ConsoleCalls console_;

  mutable std::mutex mu_;  // guards triple_ and the reporter's creation only
  Triple triple_;
  std::atomic<bool> _answered{false};
  std::atomic<std::shared_ptr<const EnrollmentStore>> _enrollment_store;
  std::atomic<std::shared_ptr<const EventSink>> _events;
  std::atomic<std::shared_ptr<const Carriage>> carriage_;

  // Event worker.
  std::mutex queue_mu_;  // guards queue_, worker_, stopping_; pairs with queue_cv_
  std::condition_variable queue_cv_;
  std::deque<QueuedEvent> queue_;
  bool stopping_ = false;
  std::unique_ptr<core::NamedThread> worker_;

  core::StopSignal claims_stop_;
  // Stopped with claims_stop_: ends a console call a claim has in flight.
  std::stop_source claims_cancel_;

  // Silent holds.
  core::StopSignal hold_stop_;
  std::unique_ptr<core::NamedThread> hold_thread_;  // made once under mu_
  bool holds_started_ = false;                      // under mu_
  bool holds_shut_ = false;                         // under mu_
  mutable std::mutex holds_mu_;                     // guards last_holds_
  std::optional<std::vector<std::string>> last_holds_;

  // Threads still running past shutdown()'s bound: kept, and joined by the destructor.
  std::mutex late_mu_;  // guards late_
  std::vector<std::unique_ptr<core::NamedThread>> late_;
};

// ---------------------------------------------------------------- the process's anchor

Anchor& process_anchor();
PluginPtr current();
std::string mode();
Status status();
bool drop_credential(const std::string& reason);
void note_enrollment_store(EnrollmentStore store);
bool expects_qdm();
bool qdm_answered();
void attach_events(std::optional<EventSink> sink);
void report(const std::string& change, const Json& fields = Json::object());
void apply_token_response(const Json& resp, const EnrollmentStore& enrollment_store);
void set_carriage(Carriage carriage);
Json handle_commands_nudge(const Json& payload, const std::function<void(const Json&)>& publish = {});
Json handle_enroll_relay(const Json& payload);
TransportPtr badge_transport_for(const Bytes& mac, std::optional<double> claim_deadline = std::nullopt);
void _reconnect(const Bytes& mac, double left);
std::optional<FirmwareAuthorization> firmware_authorization_from_qdm(const Json& push_command_id);
void shutdown();
void cancel_claims();

}  // namespace talvenor::badge::badgelink_durer

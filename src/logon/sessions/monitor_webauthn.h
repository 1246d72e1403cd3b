// Sign-in event monitor: follows the WebAuthn, Windows Hello, Entra ID and
// device-registration event logs, answers the FIDO activity gate, keeps a
// short memory of sign-in evidence and hands sign-in events to the pipeline.
//
// One WebAuthNMonitor lives for the service run; its blocking run() is the
// supervisor's "WebAuthNMonitor" thread (run() again on the same object after
// a crash; a stop() wins over any later run(), which then returns at once),
// and the event-log layer calls the four channel handlers on its
// own delivery threads. One plain mutex `_lock` guards every store; nothing
// emits, logs or calls out while holding it. Buffered records are immutable
// and shared (shared_ptr<const AuthEvent>).
//
// Every age and cut-off (buffers, transactions, ring, dedupe, budget, grace,
// samples) is measured on the monotonic clock; the wall-clock `timestamp` and
// `at` stay in the records for display, so a step of the system time changes
// no decision.
//
// Module-level settings (name from credential, badge name cache,
// connected-badges provider) are process-wide under `_identity_lock`.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/clock.h"
#include "platform/event_log.h"

namespace talvenor::logon::monitor_webauthn {

using Json = nlohmann::ordered_json;

// ---------------------------------------------------------------- vocabulary

inline constexpr std::string_view WEBAUTHN_LOG = "Microsoft-Windows-WebAuthN/Operational";
inline constexpr std::string_view HELLO_LOG = "Microsoft-Windows-HelloForBusiness/Operational";
inline constexpr std::string_view AAD_LOG = "Microsoft-Windows-AAD/Operational";
inline constexpr std::string_view UDR_LOG = "Microsoft-Windows-User Device Registration/Admin";

inline constexpr std::int64_t EID_MAKECRED_START = 1000;
inline constexpr std::int64_t EID_MAKECRED_OK = 1001;
inline constexpr std::int64_t EID_MAKECRED_FAIL = 1002;
inline constexpr std::int64_t EID_GETASSERTION_START = 1003;
inline constexpr std::int64_t EID_GETASSERTION_OK = 1004;
inline constexpr std::int64_t EID_GETASSERTION_FAIL = 1005;
inline constexpr std::int64_t EID_CTAP_DEVICE_INFO = 2104;
inline constexpr std::int64_t EID_CTAP_ERROR = 2103;
inline constexpr std::int64_t EID_BLE_DEVICE_ERROR = 2263;
inline constexpr std::int64_t EID_USB_SEND_RECV_OK = 2225;
inline constexpr std::int64_t EID_USB_SEND_RECV_ERR = 2226;
inline constexpr std::int64_t EID_BLE_SEND_RECV_OK = 2272;
inline constexpr std::int64_t EID_BLE_SEND_RECV_ERR = 2273;
inline constexpr std::int64_t EID_NFC_TRANSMIT_OK = 2327;
inline constexpr std::int64_t EID_NFC_TRANSMIT_ERR = 2328;
inline constexpr std::int64_t EID_USB_CONNECT_ERR = 2224;
inline constexpr std::int64_t EID_HELLO_SIGNIN_OK = 5001;
inline constexpr std::int64_t EID_HELLO_GESTURE = 5002;
inline constexpr std::int64_t EID_HELLO_SIGNIN_FAIL = 7001;

inline constexpr std::array<std::int64_t, 2> FIDO_START_EIDS = {1000, 1003};
inline constexpr std::array<std::int64_t, 4> FIDO_END_EIDS = {1001, 1002, 1004, 1005};
inline constexpr std::array<std::int64_t, 7> SEND_RECV_EIDS = {2224, 2225, 2226, 2272, 2273, 2327, 2328};
bool is_fido_start(std::int64_t eid);
bool is_fido_end(std::int64_t eid);
bool is_send_recv(std::int64_t eid);

inline constexpr std::size_t BUFFER_MAX_SIZE = 200;
inline constexpr std::size_t TRANSPORT_BUFFER_MAX_SIZE = 500;
inline constexpr std::size_t FIDO_RING_MAX_SIZE = 200;
inline constexpr int BUFFER_MAX_AGE_SEC = 30;
inline constexpr double VERDICT_GRACE_SEC = 3.0;
inline constexpr std::array<std::int64_t, 2> ENTRA_ERROR_LEVELS = {1, 2};
inline constexpr double ENTRA_CORRELATION_WINDOW_SEC = 120.0;
inline constexpr std::size_t ENTRA_MAX_EMITS = 10;
inline constexpr double ENTRA_EMIT_WINDOW_SEC = 300.0;
inline constexpr double ENTRA_DEDUPE_SEC = 60.0;
inline constexpr double FIDO_RING_MAX_AGE_SEC = ENTRA_CORRELATION_WINDOW_SEC + 30.0;
inline constexpr std::size_t TX_SERVED_MAX = 32;
inline constexpr int SERVED_SAMPLES_MIN = 2;

inline constexpr std::string_view SERVED_SLOT = "primary";
inline constexpr std::string_view SERVED_UNKNOWN = "";
inline constexpr std::string_view TALVENOR_USB_ID = "vid_1915&pid_520b";
inline constexpr int GETASSERTION_RESP_USER = 4;
inline constexpr std::string_view EVT_NS = "{http://schemas.microsoft.com/win/2004/08/events/event}";
inline constexpr std::string_view LOGGER_NAME = "talvenor_durer.monitor_webauthn";

// One observed sign-in log record; never changed once built.
struct AuthEvent {
  double timestamp = 0;  // wall clock at receipt
  std::string log;       // "webauthn" or "hello"
  std::int64_t event_id = 0;
  std::string transaction_id;
  std::string user_sid;
  Json data = Json::object();  // the parsed record
  // Monotonic seconds at receipt: what every age of the monitor is measured on.
  double received_mono = 0;

  friend bool operator==(const AuthEvent& a, const AuthEvent& b) {
    return a.timestamp == b.timestamp && a.log == b.log && a.event_id == b.event_id &&
           a.transaction_id == b.transaction_id && a.user_sid == b.user_sid && a.data == b.data;
  }
};
using AuthEventPtr = std::shared_ptr<const AuthEvent>;

// An EventID or Level text that int() refuses (also one beyond 64 bits).
class EventParseError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One rendered event record into a flat map: "EventID" (int), "TimeCreated",
// "UserID", "Level" (int), then every named Data item. Not well-formed XML
// gives an empty map; an EventID/Level that is no integer throws EventParseError.
Json _parse_evt_xml(std::string_view xml_str);

// BLE device path / paired-name patterns: the twelve hex digits, or nullopt.
std::optional<std::string> match_ble_device_path(std::string_view path);
std::optional<std::string> search_paired_name_mac(std::string_view name);

// ---------------------------------------------------------------- identity

// The badge name cache as the identity recording uses it (one call).
class BadgeNameRecorder {
 public:
  virtual ~BadgeNameRecorder() = default;
  virtual bool record_credential_identity(const std::string& mac, const std::string& kind, const std::string& subtitle,
                                          const std::string& display) = 0;
};
// Badge address -> role of the bridge slot it is connected through.
using ConnectedBadgesProvider = std::function<Json()>;

void set_name_from_credential(bool enabled);
bool name_from_credential_enabled();
void set_badge_name_cache(std::shared_ptr<BadgeNameRecorder> cache);
void set_connected_badges_provider(ConnectedBadgesProvider provider);

// {"name", "display_name"} of the user in a CTAP GetAssertion response (hex
// with the status byte first), or null.
std::optional<Json> _assertion_user_from_response(std::string_view response_hex);
std::set<std::string> _identity_keys(std::string_view name, std::string_view domain = "",
                                     std::string_view dns_domain = "");
bool _credential_matches_user(const Json& credential, const Json& session_info);
bool credential_names_session(std::string_view credential_name, const Json& session_info);
std::string _mac_from_hex(std::string_view hex12);
std::string _norm_mac(std::string_view mac);

// ---------------------------------------------------------------- monitor

// Called with (state, event); the monitor always passes an empty state.
using EventHandler = std::function<void(const Json& state, const Json& event)>;
// The logon attribution's classify.
using Classify = std::function<Json(const std::string& transaction_id)>;

struct Collaborators {
  const core::Clock* clock = nullptr;                // default: the system clock
  core::Sleeper* sleeper = nullptr;                  // default: an interruptible one of its own
  std::shared_ptr<platform::event_log::EventLog> event_log;  // default: the system journal
  Classify classify;                                 // default: the process-wide attribution
};

class WebAuthNMonitor {
 public:
  explicit WebAuthNMonitor(EventHandler event_handler = {}, Collaborators collaborators = {});
  ~WebAuthNMonitor();
  WebAuthNMonitor(const WebAuthNMonitor&) = delete;
  WebAuthNMonitor& operator=(const WebAuthNMonitor&) = delete;

  // Lifecycle.
  void run();
  void stop();

  // Queries.
  Json get_diagnostics();
  Json get_recent_auth_method(double max_age_sec = 10.0, const Json& expected_user = Json());
  bool is_fido_in_progress();
  Json active_transactions();
  std::optional<double> seconds_since_last_fido_end();
  bool is_fido_recently_active(double quiet_window_sec = 2.0);
  std::set<std::string> transaction_device_paths(const std::string& transaction_id);
  std::pair<std::optional<Json>, std::string> transaction_identity(const std::string& transaction_id);
  Json credential_identity_diagnostics();
  std::size_t buffer_size();
  std::size_t subscription_count();
  bool exit_flag() const { return exit_flag_.load(); }

  // Channel handlers (what the event-log layer calls); always 0.
  int _on_webauthn_event(platform::event_log::Action action, const std::string& xml);
  int _on_hello_event(platform::event_log::Action action, const std::string& xml);
  int _on_aad_event(platform::event_log::Action action, const std::string& xml);
  int _on_udr_event(platform::event_log::Action action, const std::string& xml);
  int _on_entra_event(const std::string& source, platform::event_log::Action action, const std::string& xml);
  void _handle_entra_parsed(const std::string& source, const Json& parsed);

  // Internals, open to the tests of this module.
  std::optional<Json> _assertion_credential_user(const std::string& transaction_id);
  void _sample_served_badge(const std::string& transaction_id);
  std::pair<std::optional<std::string>, std::string> _served_badge_for(const std::string& transaction_id);
  std::pair<std::optional<Json>, std::string> _transaction_identity(const std::string& transaction_id);
  std::pair<std::set<std::string>, std::set<std::string>> _transaction_devices(const std::string& transaction_id);
  std::optional<std::string> _maybe_record_credential_identity(const AuthEvent& auth_ev);
  void _identity_refused(const std::string& reason, const std::string& tx);
  void _add_to_buffer(AuthEventPtr ev);
  void _prune_buffer();
  void _track_open_transaction(std::int64_t eid, const std::string& tx_id, double now_wall, double now_mono);
  void _record_fido_activity(std::int64_t eid, double now_wall, double now_mono);
  Json _recent_fido_summary(double window_sec = ENTRA_CORRELATION_WINDOW_SEC);
  void _defer_verdict(AuthEventPtr auth_ev, const std::string& change);
  void _resolve_pending_verdicts(std::int64_t eid, const std::string& tx_id);
  void _flush_pending_verdicts(bool force = false);
  void _emit_event(const AuthEvent& auth_ev, const std::string& change);
  AuthEventPtr _lookup_device_info(const std::string& transaction_id);
  Json _collect_send_recv_events(const std::string& transaction_id);
  std::size_t pending_verdict_count();

  // Builds a record stamped now (wall and monotonic).
  AuthEventPtr make_event(std::string log, const Json& parsed);

 private:
  struct OpenTx {
    std::string kind;
    double started_wall = 0;
    double started_mono = 0;
  };
  struct FidoEntry {
    double wall = 0;
    double mono = 0;
    std::int64_t eid = 0;
  };
  struct Verdict {
    std::string change;
    AuthEventPtr event;
    double due_mono = 0;
  };
  struct Served {
    double at_wall = 0;
    double at_mono = 0;
    std::set<std::string> macs;
    int samples = 0;
  };
  // A map that keeps first-insertion order (a re-insert keeps the place).
  template <class V>
  struct OrderedMap {
    std::list<std::pair<std::string, V>> items;
    std::unordered_map<std::string, typename std::list<std::pair<std::string, V>>::iterator> index;
    V* find(const std::string& k) {
      auto it = index.find(k);
      return it == index.end() ? nullptr : &it->second->second;
    }
    V& put(const std::string& k, V v) {
      if (V* cur = find(k)) return *cur = std::move(v);
      items.emplace_back(k, std::move(v));
      index.emplace(k, std::prev(items.end()));
      return items.back().second;
    }
    bool erase(const std::string& k) {
      auto it = index.find(k);
      if (it == index.end()) return false;
      items.erase(it->second);
      index.erase(it);
      return true;
    }
    template <class Pred>
    void erase_if(Pred pred) {
      for (auto it = items.begin(); it != items.end();) {
        if (pred(it->second)) {
          index.erase(it->first);
          it = items.erase(it);
        } else {
          ++it;
        }
      }
    }
    std::size_t size() const { return items.size(); }
  };

  double wall() const;
  double mono() const;
  void sleep_one_second();
  void close_subscriptions();
  void subscribe_channel(const std::string& channel, const std::string& query,
                         int (WebAuthNMonitor::*handler)(platform::event_log::Action, const std::string&),
                         const std::string& failure_text);
  Json classify(const std::string& tx);

  std::atomic<bool> exit_flag_{false};
  EventHandler event_handler_;
  const core::Clock& clock_;
  core::Sleeper* sleeper_;
  std::unique_ptr<core::StopSignal> own_stop_;
  std::unique_ptr<core::SignalSleeper> own_sleeper_;
  std::shared_ptr<platform::event_log::EventLog> event_log_;
  Classify classify_;

  std::mutex _lock;  // guards every store below; never held while emitting, logging or calling out
  std::deque<AuthEventPtr> _buffer;
  std::deque<AuthEventPtr> _transport_buffer;
  OrderedMap<OpenTx> _open_transactions;
  std::optional<double> _last_fido_end_monotonic;
  OrderedMap<std::vector<Verdict>> _pending_verdicts;
  std::uint64_t _verdicts_emitted = 0;
  std::uint64_t _verdicts_suppressed = 0;
  std::deque<FidoEntry> _fido_ring;
  std::uint64_t _entra_seen = 0;
  std::uint64_t _entra_emitted = 0;
  std::uint64_t _entra_suppressed = 0;
  std::deque<double> _entra_emit_times;  // monotonic
  std::map<std::tuple<std::string, std::int64_t, std::string>, double> _entra_dedupe;  // monotonic
  std::optional<Json> _entra_last;
  OrderedMap<Served> _tx_served;
  std::uint64_t _identity_recorded = 0;
  Json _identity_refusals = Json::object();
  std::optional<Json> _identity_last;

  std::mutex _subs_lock;  // guards _subscriptions only
  std::vector<platform::event_log::SubscriptionPtr> _subscriptions;
};

namespace detail {
// (enabled, cache, provider), read under the module's identity lock.
std::tuple<bool, std::shared_ptr<BadgeNameRecorder>, ConnectedBadgesProvider> identity_settings();
// The first `n` code points of UTF-8 text.
std::string head(std::string_view text, std::size_t n);
}  // namespace detail

// The event-id label of the diagnostics ("1003_getassertion_start", ...).
std::string eid_label(std::int64_t eid);

}  // namespace talvenor::logon::monitor_webauthn

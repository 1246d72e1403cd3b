#pragma once

// Local badge pairing for a PC that no organisation manages: its settings
// section "badgelink_pairing" and the questions every pairing step asks of it.
// Nothing is cached: each call reads the effective settings again.

#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <memory>
#include <mutex>
#include <vector>

#include <nlohmann/json.hpp>

#include "badge/link/badgelink_transport.h"
#include "badgelink/agent/paired_plugin.h"
#include "badgelink/agent/time_client.h"
#include "core/clock.h"
#include "core/p256.h"

namespace talvenor::badge::badgelink_durer {
class Anchor;
}

namespace talvenor::badge::badgelink_pairing {

using Json = nlohmann::ordered_json;
using Bytes = std::vector<std::uint8_t>;

inline constexpr std::string_view LOGGER_NAME = "talvenor_durer.badgelink_pairing";
inline constexpr std::string_view SECTION = "badgelink_pairing";
inline constexpr std::array<std::string_view, 3> MODES = {"remember", "session", "off"};
inline constexpr std::int64_t MAX_DAYS = 90;
inline constexpr std::int64_t _DAY = 86400;
inline constexpr std::string_view _TIME_OFF = "off";
inline constexpr std::string_view LOCAL_PAIRING_ENV = "TALVENOR_LOCAL_PAIRING";
inline constexpr std::string_view EVENT_SOURCE = "Talvenor Durer";
inline constexpr std::int64_t EVENT_ID = 1;
inline constexpr std::string_view AUDIT_PREFIX = "Talvenor badge pairing: ";

// Where the questions read from; empty members take the process's own (the
// settings cache, the environment, the console client's anchor).
struct Sources {
  std::function<Json()> effective_settings;
  std::function<std::optional<std::string>(const std::string& name)> getenv;
  const badgelink_durer::Anchor* anchor = nullptr;
  // Machine-scope sealing; empty: enrollment's _dpapi_protect / _dpapi_unprotect.
  // `has_dpapi` false stands for a platform without the facility.
  std::function<std::string(std::string_view plaintext)> protect;
  std::function<std::string(std::string_view blob)> unprotect;
  bool has_dpapi = true;
  // The time authority's opener (empty: the client's own) and the clock of
  // the failure throttle (null: the system clock).
  std::function<core::http::Response(const badgelink::time_client::TimeRequest&, core::http::Seconds)> time_opener;
  const core::Clock* clock = nullptr;
  // The pairing flow's pauses (null: the system sleeper), its fresh paths to
  // a badge (empty: badge_transport_for), its request to bring a badge back
  // (empty: the console client's _reconnect) and the host name (empty:
  // gethostname; none stands for a failure).
  core::Sleeper* sleeper = nullptr;
  std::function<std::unique_ptr<badgelink_transport::BadgeTunnel>(const Bytes& mac)> transport_for;
  std::function<void(const Bytes& mac, double left)> reconnect;
  std::function<std::optional<std::string>()> hostname;
};

// The sources in place now.
Sources _sources();

// Puts `sources` in place for its lifetime (tests).
class ScopedSources {
 public:
  explicit ScopedSources(Sources sources);
  ~ScopedSources();
  ScopedSources(const ScopedSources&) = delete;
  ScopedSources& operator=(const ScopedSources&) = delete;

 private:
  Sources previous_;
};

// The data folder: the one given to set_root, else the program-data folder's
// "TalvenorDurer/badgelink_pairing".
std::filesystem::path root();
void set_root(std::optional<std::filesystem::path> folder);

// A switch value: a boolean, a number (non-zero), or one of the words 1, true,
// on, yes / 0, false, off, no (trimmed, any case); none when unreadable.
std::optional<bool> _switch(const Json& raw);
bool _switch(const Json& raw, bool fallback);
// Warns once per distinct (key, value) that the value cannot be used.
void _odd(std::string_view key, const Json& shown);
// Warns with `text` the first time `key` is seen.
void _say_once(const std::string& key, const std::string& text);

// The five-key record: mode, logon_screen, max_days, time_url, require_sealed.
Json settings();
bool enabled();
bool sealed_required();
bool logon_pairing_allowed();
bool _keeps_tickets();
// The ticket's end under the day cap; std::invalid_argument for a member
// that does not convert to an integer.
std::int64_t _until(const Json& entry, std::int64_t max_days);
// One Application log record: AUDIT_PREFIX and `text` (never a format),
// information or warning. Never raises: a failure is a debug line.
void _audit(const std::string& text, bool warning = false);
// ---- the ticket file and the local pairing key
std::filesystem::path _tickets_path();
// The file's object, or an empty object when it is missing or does not parse.
Json _load();
// Sorted names, one-space indentation; written atomically into a private folder.
void _save(const Json& d);
// mac_key in lower-case hexadecimal; mac_bytes as colon text in the order given.
std::string _key(const badgelink_transport::MacArg& mac);
std::string _text(const badgelink_transport::MacArg& mac);
// "dpapi:" + base64 of the sealed blob, or none when nothing can be sealed.
std::optional<std::string> _seal(const Bytes& data);
// The ticket key of a sealed text; errors reach the caller.
Bytes _open(const std::string& sealed);
struct MachineKey {
  std::shared_ptr<const core::p256::PrivateKey> private_key;
  Bytes public_point;  // 65 bytes
};
// The local pairing key in root()/"key", made on the first call; one caller
// at a time, so two first pairings never make two keys.
MachineKey machine_key();
// Serialises every read-modify-write of the ticket file.
std::mutex& _lock();

// ---- signed time
inline constexpr double TIME_TIMEOUT_SEC = 3.0;
inline constexpr double TIME_LOG_SEC = 3600.0;
inline constexpr std::string_view TIME_URL_ENV = "TALVENOR_TIME_URL";
const std::string& TIME_URL();
using TimeSourceFn = std::function<Bytes(const Bytes& nonce)>;
// None when signed time is off; else a source bound to the chosen URL.
std::optional<TimeSourceFn> time_source();
// Forgets the last logged failure (tests).
void _reset_time_throttle();

// ---- remembered badges
using TicketPair = std::pair<Bytes, Bytes>;  // (ticket, ticket key)
// The remembered badge's ticket pair in mode "remember"; an ended entry is
// removed and an unreadable one kept (both give none).
std::optional<TicketPair> ticket_for(const badgelink_transport::MacArg& mac);
// A ticket-session plug-in for a remembered badge while local pairing is on.
std::shared_ptr<badgelink::paired_plugin::PairedPlugin> plugin_for(const badgelink_transport::MacArg& mac);
// The paired-PC plug-in of the local pairing key with this ticket pair and the signed time source.
std::shared_ptr<badgelink::paired_plugin::PairedPlugin> _paired_plugin(const Bytes& ticket, const Bytes& k_ticket);
// Stores the ticket with its sealed key; false when the key cannot be sealed.
bool remember(const badgelink_transport::MacArg& mac, const Bytes& ticket, const Bytes& k_ticket);
// Removes one remembered badge (named apart from the live sessions' forget).
bool forget_ticket(const badgelink_transport::MacArg& mac);
std::int64_t forget_all();

// ---- listing
inline constexpr std::string_view STATUS_ACTIVE = "active";
inline constexpr std::string_view STATUS_ENDED = "ended";
inline constexpr std::string_view STATUS_UNUSED = "unused";
// One record per ticket (badge, key, not_after, paired_at, until, status),
// newest first, then by badge text.
std::vector<Json> pairings();
// The `until` of the badge's active record; none otherwise or for an invalid MAC.
std::optional<std::int64_t> remembered_until(const badgelink_transport::MacArg& mac);
bool remembers_any();

// ---- the pairing flow
inline constexpr double PAIRING_TIMEOUT_SEC = 90.0;
inline constexpr double LINK_GONE_SEC = 10.0;
inline constexpr std::string_view ORIGIN_LOGON = "logon";
inline constexpr std::string_view ORIGIN_CONSOLE = "console";

class PairingBusy : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The badge side of one pairing: one badge link frame per call, a poll for the
// badge's pending frame (empty: nothing yet) and, when has_take_link(), a
// move onto a fresh path (the old one is closed).
class PairingTunnel {
 public:
  virtual ~PairingTunnel() = default;
  virtual std::optional<Bytes> operator()(const Bytes& frame) = 0;
  virtual Bytes poll() = 0;
  virtual bool has_take_link() const { return false; }
  virtual void _take_link(std::unique_ptr<badgelink_transport::BadgeTunnel> fresh);
};

// A badge tunnel as a pairing tunnel; the tunnel outlives the adapter.
std::unique_ptr<PairingTunnel> pairing_tunnel(badgelink_transport::BadgeTunnel& tunnel);

using StopFlag = std::shared_ptr<std::atomic<bool>>;
using OnCode = std::function<void(const std::string& code, std::int64_t allows)>;

struct PairArgs {
  std::optional<double> timeout;       // none: PAIRING_TIMEOUT_SEC
  std::function<bool()> cancelled;     // asked before every poll
  std::string origin = std::string(ORIGIN_LOGON);
};

// Pairs the badge at `mac` over `tunnel`, one pairing per badge at a time (the
// settings window takes over from the sign-in screen); keeps the ticket when
// this PC remembers badges. Blocks until the pairing ends.
badgelink::paired_plugin::PairingResult pair(PairingTunnel& tunnel, const badgelink_transport::MacArg& mac,
                                             const OnCode& on_code, PairArgs args = {});
StopFlag _enter(const badgelink_transport::MacArg& mac, const std::string& origin);
void _leave(const badgelink_transport::MacArg& mac, const StopFlag& mine);
bool pairing_in_settings(const badgelink_transport::MacArg& mac);
// A fresh poll function with its own failure count and gone time.
std::function<std::optional<Bytes>()> _patient_poll(PairingTunnel& tunnel, const badgelink_transport::MacArg& mac);
// The host name cut to whole code points that fit MAX_NAME bytes; "PC" on failure.
std::string pc_name();
std::shared_ptr<badgelink::paired_plugin::PairedPlugin> handoff_plugin(
    const badgelink::paired_plugin::PairingResult& result);

// Python's int() of a JSON value (booleans included); none when it fails.
std::optional<std::int64_t> _int_of(const Json& value);

}  // namespace talvenor::badge::badgelink_pairing

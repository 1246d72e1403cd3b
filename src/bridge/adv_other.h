// Reporting of the non-badge Bluetooth devices each bridge hears: the
// optional name and data filters, the process-wide policy that says when
// reporting is on (a setting, or a timed window opened from the console), and
// the per-bridge collector that turns advertisements into other-devices
// frames.
//
// Lock order: a collector asks the policy before it takes its own lock, never
// under it; the policy calls the settings getter under its lock, so the
// settings cache's lock always comes after the policy's.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/clock.h"

namespace re2 {
class RE2;
}

namespace talvenor::bridge::adv_other {

using Json = nlohmann::ordered_json;

// ---------------------------------------------------------------- filters

inline constexpr std::size_t MAX_REGEX_LEN = 200;

// A pattern that cannot become a filter; an invalid-value error.
class RegexError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// The compiled pattern, or nullptr when there is no filter (null, empty or
// white-space-only text). `what` names the field in messages.
std::shared_ptr<const re2::RE2> compile_filter(const Json& pattern, std::string_view what);

// Two optional patterns, matched unanchored and case-sensitively; immutable
// and shared by the collectors of all bridges.
class Filter {
 public:
  explicit Filter(const Json& name_regex = nullptr, const Json& data_regex = nullptr);

  // The name pattern is satisfied by either name; an empty text is never searched.
  bool matches(std::string_view name, std::string_view short_name, std::string_view data_hex) const;
  // {"name_regex": ..., "data_regex": ...}
  Json describe() const;

  const std::string& name_regex() const { return name_regex_; }
  const std::string& data_regex() const { return data_regex_; }

 private:
  std::string name_regex_;
  std::string data_regex_;
  std::shared_ptr<const re2::RE2> name_;
  std::shared_ptr<const re2::RE2> data_;
};

// ---------------------------------------------------------------- policy

inline constexpr double MAX_WINDOW_SEC = 3600;
inline constexpr double SETTINGS_RECHECK_SEC = 2.0;

// Returns the bridge settings section, or nullopt.
using SettingsFn = std::function<std::optional<Json>()>;

class OtherDevicesPolicy {
 public:
  // The window runs on the clock's monotonic time (a wall clock set back
  // cannot keep it open); "window_until" is reported in wall seconds.
  explicit OtherDevicesPolicy(SettingsFn settings_fn = {}, const core::Clock* clock = nullptr);

  void set_settings_source(SettingsFn settings_fn);
  // Opens (seconds > 0), replaces or closes (0) the window; returns state().
  // std::invalid_argument for a bad `seconds`, RegexError for bad patterns;
  // nothing changes then. Null patterns mean "not given".
  Json open_window(const Json& seconds, const Json& name_regex = nullptr, const Json& data_regex = nullptr);
  // (filter in force or nullptr, state record).
  std::pair<std::shared_ptr<const Filter>, Json> current();
  // The filter of current() without building the state record: the hot
  // paths' question (each advertisement, each monitor cycle). While reporting
  // is off and no window is open, the settings are looked at again only after
  // SETTINGS_RECHECK_SEC: switching it on is seen within one frame interval,
  // switching it off at once.
  std::shared_ptr<const Filter> current_filter();
  Json state() { return current().second; }
  bool active() { return current().first != nullptr; }
  void reset_for_testing();

 private:
  void read_setting_locked();
  // `fresh`: read the settings whatever the last answer was.
  std::shared_ptr<const Filter> filter_locked(core::Clock::MonoTime now, bool fresh = true);
  void close_window_locked();

  SettingsFn settings_fn_;
  const core::Clock& clock_;
  std::mutex lock_;  // guards every field below and settings_fn_
  std::optional<core::Clock::MonoTime> window_until_;
  std::shared_ptr<const Filter> window_filter_;
  bool window_explicit_ = false;
  std::optional<std::tuple<bool, Json, Json>> setting_key_;
  bool setting_on_ = false;
  std::shared_ptr<const Filter> setting_filter_;
  std::optional<std::string> setting_error_;
  // When the settings were last read and said "off" (no filter, no window).
  std::optional<core::Clock::MonoTime> off_read_at_;
};

// The process-wide policy: created on first use, lives as long as the process.
OtherDevicesPolicy& policy();

// ---------------------------------------------------------------- collector

inline constexpr std::size_t MAX_TRACKED = 1024;
inline constexpr std::size_t MAX_META = MAX_TRACKED * 4;
inline constexpr std::size_t MAX_SAMPLES_PER_DEVICE = 256;
inline constexpr double WINDOW_STATS_SEC = 30.0;
inline constexpr double PUBLISH_INTERVAL_SEC = 2.0;
inline constexpr std::size_t MAX_DEVICES_PER_FRAME = 64;
inline constexpr std::string_view EVENT_TYPE = "ble_other_devices";
inline constexpr std::string_view PRIVATE_PREFIX = "_";
inline constexpr std::string_view EXACT_SUMS_KEY = "_rssi_sums";
inline constexpr std::size_t NAME_CUT = 248;
inline constexpr std::size_t DATA_CUT = 31;

struct ObserveArgs {
  std::optional<std::int64_t> addr_type;
  std::optional<std::string> name;
  std::optional<std::string> short_name;
  std::optional<std::string> data;  // raw advertisement bytes
};

// One bridge's table of nearby non-badge devices. observe() may run on
// several threads at once; frame() runs on the bridge monitor's thread only.
class OtherDevicesCollector {
 public:
  explicit OtherDevicesCollector(std::string bridge_device_id, OtherDevicesPolicy* policy = nullptr,
                                 const core::Clock* clock = nullptr);

  // True when a sample was recorded. `rssi` nullopt: nothing recorded.
  bool observe(std::string_view mac, std::optional<std::int64_t> rssi, const ObserveArgs& args = {});
  // The next frame, or nullopt (reporting off and already closed, or less
  // than PUBLISH_INTERVAL_SEC of monotonic time since the last one).
  std::optional<Json> frame();

  // Copies only a changed identifier (called before every frame).
  void set_bridge_device_id(std::string_view id);
  std::string bridge_device_id() const;
  std::uint64_t observed() const { return observed_.load(); }
  std::uint64_t reported() const { return reported_.load(); }
  std::size_t tracked() const;
  std::size_t remembered() const;

 private:
  struct Sample {
    double wall;
    core::Clock::MonoTime mono;
    std::int64_t rssi;
  };
  struct Meta {
    std::optional<std::int64_t> addr_type;
    std::string name, short_name, data_hex;
  };
  struct Seen {
    std::string mac;
    Meta meta;
    std::deque<Sample> samples;
    double first_wall;
    core::Clock::MonoTime first_mono;
  };
  Json wrap(double now_wall, const Json& state, Json rows, std::size_t truncated) const;
  void clear_locked();

  OtherDevicesPolicy& policy_;
  const core::Clock& clock_;
  mutable std::mutex lock_;  // guards seen_, index_, meta_, bridge_device_id_
  std::string bridge_device_id_;
  std::list<Seen> seen_;  // insertion order
  std::unordered_map<std::string, std::list<Seen>::iterator> index_;
  std::unordered_map<std::string, Meta> meta_;
  // Used by frame() only (one thread).
  std::optional<core::Clock::MonoTime> last_publish_;
  bool was_active_ = false;
  std::atomic<std::uint64_t> observed_{0};
  std::atomic<std::uint64_t> reported_{0};
};

// The frame without its private keys (those starting with "_").
Json public_frame(const Json& frame);

}  // namespace talvenor::bridge::adv_other

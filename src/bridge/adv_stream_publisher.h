// Publishes advertisement summaries as compact stream frames on the MQTT
// session's stream topic, one stream (encoder) per bridge, and tells the
// caller when the JSON summary must go out as well: always under "legacy"
// and "both", and under "compact" whenever a frame could not be sent.
#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "bridge/adv_stream_codec.h"
#include "core/clock.h"

namespace talvenor::bridge::adv_stream_publisher {

using Json = nlohmann::ordered_json;

inline constexpr std::string_view FORMAT_LEGACY = "legacy";
inline constexpr std::string_view FORMAT_COMPACT = "compact";
inline constexpr std::string_view FORMAT_BOTH = "both";
inline constexpr std::string_view SETTING_FORMAT = "adv_stream_format";
inline constexpr std::string_view SETTING_KEYFRAME_INTERVAL = "adv_keyframe_interval_sec";
inline constexpr double KEYFRAME_INTERVAL_MIN_SEC = 0.0;
inline constexpr double KEYFRAME_INTERVAL_MAX_SEC = 300.0;
inline constexpr double SETTINGS_TTL_SEC = 2.0;
inline constexpr double ENCODER_IDLE_SEC = 120.0;
inline constexpr std::size_t RETIRED_SIDS_KEPT = 32;
inline constexpr double LOG_EVERY_SEC = 300.0;

// "legacy", "compact" or "both"; anything else is "legacy".
std::string resolve_format(const Json& value);
// A number clamped into [0, 300]; booleans, texts and NaN give the default.
double resolve_keyframe_interval(const Json& value,
                                 double dflt = adv_stream_codec::DEFAULT_KEYFRAME_INTERVAL_SEC);

// What the publisher needs of the MQTT session. A client that cannot publish
// frames answers false to has_stream_operations().
class StreamMqttClient {
 public:
  virtual ~StreamMqttClient() = default;
  virtual bool has_stream_operations() { return true; }
  // nullopt: cannot tell (not connected, no configuration, no grants recorded).
  virtual std::optional<bool> adv_stream_granted() = 0;
  virtual std::optional<bool> adv_other_stream_granted() = 0;
  virtual std::optional<std::string> get_adv_stream_topic() = 0;
  virtual std::optional<std::string> get_adv_other_stream_topic() = 0;
  // True when the session took the message (QoS `qos`, not retained).
  virtual bool publish_bytes(const std::string& topic, const std::string& payload, int qos) = 0;
};

// Which of the session's two streams an instance uses.
enum class StreamKind { kBadges, kOtherDevices };

struct Options {
  std::function<std::optional<Json>()> settings_getter;
  const core::Clock* clock = nullptr;  // monotonic time is used; default the system clock
  StreamKind stream = StreamKind::kBadges;
  std::string keyframe_setting = std::string(SETTING_KEYFRAME_INTERVAL);
  double keyframe_default = adv_stream_codec::DEFAULT_KEYFRAME_INTERVAL_SEC;
  bool exact_window = false;
  std::string name = "adv stream";
  // Two random bytes per draw; default the kernel's random source.
  std::function<std::uint16_t()> random_sid;
};

class AdvStreamPublisher {
 public:
  explicit AdvStreamPublisher(Options options = {});

  // True when the caller must publish the JSON summary. Never throws.
  bool handle(const Json& summary, StreamMqttClient* mqtt);
  void force_keyframe();
  Json snapshot();

 private:
  struct Slot {
    std::unique_ptr<adv_stream_codec::AdvStreamEncoder> encoder;
    double used_at;
  };
  double now() const;
  std::pair<std::string, double> config_locked();
  bool handle_locked(const Json& summary, StreamMqttClient* mqtt);
  bool fall_back(const std::string& reason);
  void retire(const std::optional<std::string>& key);
  std::uint16_t new_sid();
  // A warning at most once per LOG_EVERY_SEC for each key.
  void log_once(const std::string& key, const std::string& message);

  Options opt_;
  const core::Clock& clock_;
  std::mutex lock_;  // whole decision: settings getter, encoder and publish_bytes run under it
  std::vector<std::pair<std::string, Slot>> slots_;  // insertion order
  std::vector<std::uint16_t> retired_sids_;
  std::pair<std::string, double> cfg_;
  double cfg_at_ = -std::numeric_limits<double>::infinity();
  std::map<std::string, double> logged_at_;
  std::string requested_format_ = "legacy";
  std::string active_format_ = "legacy";
  std::optional<std::string> fallback_reason_;
  std::uint64_t frames_published_ = 0;
  std::uint64_t bytes_published_ = 0;
  std::uint64_t summaries_silent_ = 0;
  std::uint64_t encode_failures_ = 0;
};

}  // namespace talvenor::bridge::adv_stream_publisher

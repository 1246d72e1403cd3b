// Other-devices frames in the shape of advertisement summaries, so that the
// compact stream carries them, and the way back. RowOrder keeps each bridge's
// rows in a stable order (frames list the strongest first).
#pragma once

#include <array>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

namespace talvenor::bridge::adv_other_stream {

using Json = nlohmann::ordered_json;

inline constexpr std::array<std::string_view, 6> STATE_KEYS{"active",     "source",     "window_until",
                                                             "name_regex", "data_regex", "truncated"};
inline constexpr std::array<std::string_view, 4> EXTRA_KEYS{"addr_type", "short_name", "data_hex", "first_ts"};
inline constexpr std::string_view SETTING_KEYFRAME_INTERVAL = "adv_other_keyframe_interval_sec";
inline constexpr double DEFAULT_KEYFRAME_INTERVAL_SEC = 30.0;

class RowOrder {
 public:
  // The rows of `bridge` (those with a text "mac"; a later duplicate
  // replaces the earlier in its place) in stable order: MACs of the last
  // call first, in their stored order, then new ones.
  std::vector<Json> arrange(const std::string& bridge, const std::vector<Json>& rows);
  // Drops one bridge's order, or all with nullopt.
  void forget(const std::optional<std::string>& bridge = std::nullopt);

 private:
  std::mutex lock_;  // guards order_
  std::unordered_map<std::string, std::vector<std::string>> order_;
};

Json to_stream_summary(const Json& frame, RowOrder* order = nullptr);
Json from_stream_summary(const Json& summary, const Json& timestamp = nullptr, const Json& window_seconds = nullptr);

}  // namespace talvenor::bridge::adv_other_stream

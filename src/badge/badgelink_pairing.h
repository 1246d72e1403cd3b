#pragma once

// Local badge pairing for a PC that no organisation manages: its settings
// section "badgelink_pairing" and the questions every pairing step asks of it.
// Nothing is cached: each call reads the effective settings again.

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace talvenor::badge::badgelink_durer {
class Anchor;
}

namespace talvenor::badge::badgelink_pairing {

using Json = nlohmann::ordered_json;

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
};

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
// Python's int() of a JSON value (booleans included); none when it fails.
std::optional<std::int64_t> _int_of(const Json& value);

}  // namespace talvenor::badge::badgelink_pairing

#pragma once

// The password manager's vocabulary: the match and session enumerations, the
// three validated profile records the broker publishes (built from its JSON
// by from_json) and the plain records the agent builds itself.
//
//   pwm::AppProfile p = pwm::AppProfile::from_json(broker_entry);   // ValidationError
//   pwm::PwmSession s("s-1", p.id, "alice@example.invalid", clock);
//
// Time stamps are UTC from the injected clock, with the zone attached.

#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/clock.h"

namespace talvenor::durer::pwm {

using Json = nlohmann::ordered_json;

// A record the broker's data does not make.
class ValidationError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

enum class MatchType { EXACT, CONTAINS, REGEX, STARTS_WITH, ENDS_WITH };
enum class SessionStatus { PENDING, AUTHENTICATED, INJECTED, EXPIRED, FAILED };

// The member's text value ("contains") and its display form ("MatchType.CONTAINS").
std::string_view value(MatchType m) noexcept;
std::string name(MatchType m);
std::string_view value(SessionStatus s) noexcept;
std::string name(SessionStatus s);
// The member whose text is exactly `text`.
std::optional<MatchType> match_type_from_value(std::string_view text) noexcept;

// An instant with its UTC offset, or a naive time (no offset).
struct DateTime {
  core::Clock::WallTime instant;
  std::optional<std::chrono::minutes> utc_offset;
  bool operator==(const DateTime&) const = default;
};
DateTime utc_now(const core::Clock& clock);

struct StringMatcher {
  std::string value;
  MatchType match_type = MatchType::CONTAINS;
  bool case_sensitive = false;

  static StringMatcher from_json(const Json& j);
};

struct MatchingCriteria {
  std::optional<StringMatcher> window_title;
  std::optional<StringMatcher> window_class;
  std::optional<StringMatcher> process_name;
  std::optional<StringMatcher> executable_path;
  std::optional<StringMatcher> app_id;
  bool match_all = true;

  static MatchingCriteria from_json(const Json& j);
};

struct AppProfile {
  static constexpr const char* ID_DESCRIPTION = "Unique profile ID";
  static constexpr const char* NAME_DESCRIPTION = "Human-readable name";

  std::string id;
  std::string name;
  std::optional<std::string> description;
  std::string version = "1.0";
  std::vector<std::string> platforms = {"windows", "darwin", "linux"};
  MatchingCriteria matching;
  bool enabled = true;
  std::int64_t priority = 0;
  std::vector<std::string> tags;

  // `id`, `name` and `matching` are required.
  static AppProfile from_json(const Json& j);
};

struct WindowInfo {
  std::string title;
  std::optional<std::string> window_class;
  std::optional<std::string> process_name;
  std::optional<std::int64_t> process_id;
  std::optional<std::string> executable_path;
  std::optional<std::string> app_id;
  std::optional<std::int64_t> hwnd;
};

struct LoginPromptDetected {
  explicit LoginPromptDetected(std::string app_id_, const core::Clock& clock = core::system_clock())
      : app_id(std::move(app_id_)), detected_at(utc_now(clock)) {}

  std::string app_id;
  std::optional<std::int64_t> window_handle;
  std::string window_title;
  std::optional<std::int64_t> process_id;
  std::optional<std::string> process_name;
  DateTime detected_at;
};

struct CredentialRequest {
  std::string app_id;
  std::string user_upn;
  std::optional<std::string> window_title;
  std::optional<std::string> process_name;
};

// The password is wiped when the record goes.
struct CredentialResponse {
  CredentialResponse() = default;
  CredentialResponse(const CredentialResponse&) = default;
  CredentialResponse& operator=(const CredentialResponse&) = default;
  CredentialResponse(CredentialResponse&&) = default;
  CredentialResponse& operator=(CredentialResponse&&) = default;
  ~CredentialResponse();

  bool success = false;
  std::optional<std::string> username;
  std::optional<std::string> password;
  std::optional<std::string> domain;
  std::optional<std::string> error;
  std::optional<std::string> session_id;
  std::int64_t ttl_seconds = 30;
};

struct PwmSession {
  PwmSession(std::string session_id_, std::string app_id_, std::string user_upn_,
             const core::Clock& clock = core::system_clock())
      : session_id(std::move(session_id_)),
        app_id(std::move(app_id_)),
        user_upn(std::move(user_upn_)),
        created_at(utc_now(clock)) {}

  std::string session_id;
  std::string app_id;
  std::string user_upn;
  SessionStatus status = SessionStatus::PENDING;
  DateTime created_at;
  std::optional<DateTime> expires_at;
  std::optional<std::int64_t> window_handle;
};

}  // namespace talvenor::durer::pwm

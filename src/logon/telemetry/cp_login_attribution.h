// Sign-in attribution: ties a Windows sign-in to what the logon screen did.
//
// This module holds the normal form of correlation identifiers, which the
// credential provider, the event envelope and the smart-card tagging all key
// their records by.
//
// The registry itself (ceremonies of the logon screen, connect and nudge
// marks) is process-wide, behind one mutex, bounded by age and count on every
// call; the free functions of cp_login_attribution reach the one instance.
#pragma once

#include <array>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/clock.h"

namespace talvenor::logon {

inline constexpr std::string_view INITIATOR_CP_CEREMONY = "cp_ceremony";
inline constexpr std::string_view INITIATOR_CP_NUDGE = "cp_nudge";
inline constexpr std::string_view INITIATOR_CP_CONNECT = "cp_connect";
inline constexpr std::string_view INITIATOR_WINDOWS = "windows";

// The canonical correlation identifier: white space and any mix of curly
// braces removed from both ends, lower case, and then exactly a GUID in
// 8-4-4-4-12 form of lower-case hex digits, returned without braces. Anything
// else (a non-string, a wrong shape) gives the empty string. Pure; never fails.
std::string normalize_corr(std::string_view corr);
std::string normalize_corr(const char* corr);
std::string normalize_corr(const std::string& corr);
std::string normalize_corr(const nlohmann::ordered_json& corr);

// The same normal form into a fixed buffer, without allocating; false (and
// `out` unspecified) when the identifier is unusable.
using CorrKey = std::array<char, 36>;
bool normalize_corr_into(std::string_view corr, CorrKey& out);
bool normalize_corr_into(const nlohmann::ordered_json& corr, CorrKey& out);

namespace cp_login_attribution {

using Json = nlohmann::ordered_json;

inline constexpr double CEREMONY_TTL_SEC = 180.0;
inline constexpr double CONNECT_WINDOW_SEC = 120.0;
inline constexpr double NUDGE_WINDOW_SEC = 120.0;
inline constexpr std::size_t CEREMONY_MAX = 32;
inline constexpr std::size_t MARK_MAX = 16;
inline constexpr std::array<std::string_view, 2> CEREMONY_KINDS = {"ceremony_started", "ceremony_finished"};

// The attribution registry; the free functions below use one process-wide
// instance on the system clock. Every call may come from any thread.
// A value's text form, as Python's str() writes it (a text stays as it is).
std::string text_form(const Json& value);

class Attribution {
 public:
  explicit Attribution(const core::Clock& clock = core::system_clock());

  // True when recorded: a ceremony kind and a usable corr. `ok` and `hint_id`
  // are accepted and not kept.
  bool note_ceremony(const Json& corr, std::string_view kind, const Json& subject_sid = Json(), const Json& ok = Json(),
                     const Json& hint_id = Json(), const Json& mac = Json());
  void note_connect(const Json& hint_id, const Json& mac = Json());
  void note_nudge(std::string_view reason = "");
  // The sign-in attribution record: ceremony, else nudge, else connect, else windows.
  Json classify(const Json& corr);
  Json state();
  void reset();

 private:
  struct Ceremony {
    std::optional<std::string> mac;
    std::optional<std::string> subject_sid;
    double seen_at = 0;
  };
  struct Mark {
    double at = 0;
    std::string mac;
  };
  double now() const;
  void prune(double now);  // mu_ held

  const core::Clock& clock_;
  std::mutex mu_;  // guards the three structures; nothing logs or calls out under it
  std::vector<std::pair<CorrKey, Ceremony>> ceremonies_;  // in first-insertion order
  // No record or mark expires before this time (a lower bound): until then,
  // and while every count is within its cap, a prune has nothing to do.
  double next_expiry_ = 0;
  std::vector<Mark> connects_;
  std::vector<Mark> nudges_;
};

Attribution& instance();

bool note_ceremony(const Json& corr, std::string_view kind, const Json& subject_sid = Json(), const Json& ok = Json(),
                   const Json& hint_id = Json(), const Json& mac = Json());
void note_connect(const Json& hint_id, const Json& mac = Json());
void note_nudge(std::string_view reason = "");
Json classify(const Json& corr);
Json state();
void reset_for_testing();

}  // namespace cp_login_attribution

}  // namespace talvenor::logon

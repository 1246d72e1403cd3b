// Console session state: which session is at the PC's own keyboard and
// screen, whether a user is signed in there, whether it is locked, and its
// connect state; and the logon time of any session.
//
// Asked afresh on every call through the session layer (platform/sessions.h);
// no state, no thread, no lock. The querying functions never throw: every
// failure ends in nullopt, logged at DEBUG only. The record decoder and the
// classifiers are pure.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/sessions.h"

namespace talvenor::machine {

inline constexpr std::string_view UNLOCKED = "unlocked";
inline constexpr std::string_view LOCKED = "locked";
inline constexpr std::string_view SIGNED_OUT = "signed_out";

inline constexpr std::uint32_t NO_CONSOLE_SESSION = platform::sessions::NO_CONSOLE_SESSION;
inline constexpr std::int32_t WTS_SESSIONSTATE_LOCK = 0;
inline constexpr std::int32_t WTS_SESSIONSTATE_UNLOCK = 1;

// Connect-state names by number.
inline constexpr std::array<std::string_view, 10> CONNECT_STATES = {
    "active", "connected", "connect_query", "shadow", "disconnected",
    "idle",   "listen",    "reset",         "down",   "init",
};

// The console session record: exactly these four keys.
struct ConsoleState {
  std::uint32_t session_id = 0;
  std::optional<std::string> state;  // "unlocked", "locked", "signed_out" or none
  bool user_present = false;
  std::optional<std::string> connect_state;

  // {"session_id", "state", "user_present", "connect_state"} in that order.
  nlohmann::ordered_json to_json() const;
  bool operator==(const ConsoleState&) const = default;
};

// ---- Pure functions ----------------------------------------------------------

// Empty user name: "signed_out" whatever the flags; flags 0: "locked";
// flags 1: "unlocked"; any other flags: none.
std::optional<std::string> classify(std::string_view user_name, std::int32_t session_flags);
// True for "locked" and "signed_out" (nobody signed in counts as locked),
// false for "unlocked", none for none and any other text.
std::optional<bool> locked_from_state(const std::optional<std::string>& state);
// {} when locked_from_state gives none; otherwise {"workstation_locked": bool,
// "console_state": state}.
nlohmann::ordered_json lock_fields(const std::optional<std::string>& state);
// The connect-state name of a number, none outside 0..9.
std::optional<std::string> connect_state_name(std::int32_t session_state);
// The record of the console session `session_id` from its session record.
ConsoleState decode_console_state(std::uint32_t session_id, const platform::sessions::SessionInfo& info);

// ---- Queries -------------------------------------------------------------------

// The session's record; none when the query fails (DEBUG
// "WTSSessionInfoEx(%s) failed: %s"). Other failures of the layer pass to the
// caller.
std::optional<platform::sessions::SessionInfo> query_session(platform::sessions::SessionApi& api,
                                                             std::uint32_t session_id);

// The console session's record; none when no session is attached to the
// console or the query fails.
std::optional<ConsoleState> console_state(platform::sessions::SessionApi& api);
std::optional<ConsoleState> console_state();

// The session's logon time as a Windows FILETIME, unconverted; none when the
// query fails, nobody is signed in, or the time is 0.
std::optional<std::int64_t> session_logon_time(platform::sessions::SessionApi& api, std::uint32_t session_id);
std::optional<std::int64_t> session_logon_time(std::uint32_t session_id);

// locked_from_state of the console record's state; none without a record.
std::optional<bool> workstation_locked(platform::sessions::SessionApi& api);
std::optional<bool> workstation_locked();

}  // namespace talvenor::machine

// logind's bus names, shared by the session layers.
#pragma once

namespace talvenor::platform::logind {

// These constants are plain C strings for D-Bus calls.
inline constexpr const char* kLogind = "org.freedesktop.login1";
inline constexpr const char* kManagerPath = "/org/freedesktop/login1";
inline constexpr const char* kManagerIface = "org.freedesktop.login1.Manager";
inline constexpr const char* kSeatIface = "org.freedesktop.login1.Seat";
inline constexpr const char* kSessionIface = "org.freedesktop.login1.Session";
inline constexpr const char* kSeat0Path = "/org/freedesktop/login1/seat/seat0";
// There is no trailing slash, so code that builds or matches a session's object path must supply
// the separator itself, as in /org/freedesktop/login1/session/c1.
inline constexpr const char* kSessionPathPrefix = "/org/freedesktop/login1/session";

}  // namespace talvenor::platform::logind

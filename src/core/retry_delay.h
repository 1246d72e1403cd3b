// The pause between tries to bind an address or name another process holds.
#pragma once

#include <algorithm>
#include <chrono>

namespace talvenor::core {

// After `failures` failed tries in a row (1 and up): 1 s doubling to at most
// a minute, so a holder that stays costs a line a minute at most and one that
// lets go is followed within a minute.
inline constexpr std::chrono::milliseconds BIND_RETRY_FIRST{1000};
inline constexpr std::chrono::milliseconds BIND_RETRY_MAX{60000};
inline std::chrono::milliseconds bind_retry_delay(int failures) {
  std::chrono::milliseconds d = BIND_RETRY_FIRST;
  for (int i = 1; i < failures && d < BIND_RETRY_MAX; ++i) d *= 2;
  return std::min(d, BIND_RETRY_MAX);
}

}  // namespace talvenor::core

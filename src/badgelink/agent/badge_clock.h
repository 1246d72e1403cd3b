#pragma once

// The software badge's trusted wall clock. It takes time only from clock
// envelopes its caller has already verified, counts on from the last accepted
// one with a monotonic source, and judges each envelope by its epoch, the step
// it would make and whether it echoes a challenge nonce the badge handed out.
// No lock: one caller at a time.

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string_view>

#include "badgelink/protocol/clock.h"

namespace talvenor::badgelink::badge_clock {

using wire::Bytes;
using wire::ByteView;
// Signed times and their sums: wide enough that a time near 2^64-1 plus
// elapsed seconds, or minus a time, never wraps.
using Seconds = __int128;

inline constexpr Seconds PERSIST_EVERY = 3600;
inline constexpr std::uint8_t FLAG_NEEDS_FRESH = 1;
inline constexpr std::uint8_t FLAG_AHEAD = 2;
inline constexpr std::uint8_t FLAG_EPOCH = 4;
inline constexpr std::uint8_t FLAG_JUMP = 8;

// Declaration order is the wire code.
enum class ClockOutcome : std::uint8_t {
  RESET,
  ADVANCED,
  UNCHANGED,
  STALE_EPOCH,
  NEEDS_NONCE_EPOCH,
  NEEDS_NONCE_JUMP,
  WRONG_NONCE,
};

// "reset", "advanced", ...
std::string_view value_of(ClockOutcome outcome) noexcept;
constexpr std::uint8_t code_of(ClockOutcome outcome) noexcept { return static_cast<std::uint8_t>(outcome); }
// std::out_of_range for a code that is no outcome (7 or more, or negative).
ClockOutcome outcome_from_code(std::int64_t code);

class BadgeClock {
 public:
  // Whole seconds of a monotonic source.
  using Monotonic = std::function<std::int64_t()>;

  explicit BadgeClock(Monotonic monotonic);

  // The badge's time, or none without a time base; may raise the floor.
  std::optional<Seconds> now();
  // NONCE_LEN random bytes armed for `slot`, replacing any earlier nonce.
  Bytes new_nonce();
  // std::invalid_argument "clock nonce must be 16 bytes"; nothing changes then.
  void arm_nonce(ByteView nonce);
  // True, disarming it, when `nonce` is the nonce armed for `slot`.
  bool take_nonce(ByteView nonce);
  // Judges an envelope whose signature the caller has verified. Never throws.
  ClockOutcome apply(const clock::ClockEnvelope& envelope);
  void power_loss();
  void forget_org();

  // Read directly by the badge; `slot` is written by it too.
  std::int64_t epoch = 0;
  std::optional<Seconds> persisted_floor;
  std::uint8_t flags = FLAG_NEEDS_FRESH;
  std::int64_t slot = 0;
  std::optional<ClockOutcome> last_outcome;

 private:
  using Nonce = std::array<std::uint8_t, clock::NONCE_LEN>;

  void set(Seconds signed_time);
  ClockOutcome judge(const clock::ClockEnvelope& envelope);

  Monotonic mono_;
  std::optional<Seconds> anchor_time_;
  Seconds anchor_mono_ = 0;
  std::map<std::int64_t, Nonce> nonces_;
};

}  // namespace talvenor::badgelink::badge_clock

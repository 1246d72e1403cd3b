// Any bytes as a clock envelope: decode and re-encode, verify_time with a fixed
// key map, the enrollment nonce, then every decoded envelope applied to badge
// clocks in fixed states (no time base, a time near 2^64-1, epochs 0 and
// 2^32-1): always an outcome, never a throw or a wrap.
#include <cstdint>
#include <cstdlib>
#include <limits>

#include "badgelink/agent/badge_clock.h"
#include "badgelink/protocol/clock.h"
#include "badgelink/protocol/crypto.h"
#include "badgelink/protocol/errors.h"
#include "badgelink/protocol/time_authority.h"

using namespace talvenor::badgelink;
using clock::ClockEnvelope;
using badge_clock::BadgeClock;
using badge_clock::Seconds;

namespace {

const time_authority::KeyMap& fixed_keys() {
  static const time_authority::KeyMap keys =
      time_authority::keys_from({crypto::public_bytes(crypto::load_private(wire::Bytes(32, 0x66)))});
  return keys;
}

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// A clock anchored at `t` in `epoch` by a challenged envelope, `elapsed` seconds ago.
void anchored(BadgeClock& c, std::int64_t& mono, std::uint64_t t, std::int64_t epoch, std::int64_t elapsed) {
  const wire::Bytes nonce(clock::NONCE_LEN, 1);
  c.arm_nonce(nonce);
  if (c.apply(ClockEnvelope("o", {}, epoch, t, t, nonce, wire::Bytes(64))) != badge_clock::ClockOutcome::RESET) {
    std::abort();
  }
  mono += elapsed;
}

void apply_everywhere(const ClockEnvelope& env) {
  struct State {
    std::uint64_t t;
    std::int64_t epoch;
    std::int64_t elapsed;
    bool base;
  };
  static const State kStates[] = {
      {0, 0, 0, false},  {kMax, 0, 0, true},       {kMax - 5, 0xFFFFFFFFLL, 10, true},
      {0, 0, 0, true},   {1'700'000'000, 0xFFFFFFFFLL, 3600, true}, {kMax, 0, 1'000'000, true},
  };
  for (const State& s : kStates) {
    std::int64_t mono = 7;
    BadgeClock c([&mono] { return mono; });
    if (s.base) anchored(c, mono, s.t, s.epoch, s.elapsed);
    if (env.fresh()) c.arm_nonce(env.nonce());
    const auto before = c.now();
    const auto outcome = c.apply(env);
    const auto after = c.now();
    if (c.last_outcome != outcome) std::abort();
    if (badge_clock::code_of(outcome) > 6) std::abort();
    // Only a challenged envelope moves the time back.
    if (!env.fresh() && before && after && *after < *before) std::abort();
    if (!before && !env.fresh() && after) std::abort();
    if (after && *after < 0) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const wire::ByteView input(data, size);
  (void)clock::enrollment_clock_nonce(input);
  try {
    const ClockEnvelope env = ClockEnvelope::decode(input);
    if (env.not_after() < env.t_issue()) std::abort();
    if (!env.nonce().empty() && !env.fresh()) std::abort();
    if (env.signature().size() == 64) {
      const wire::Bytes again = env.encode();
      if (ClockEnvelope::decode(again) != env) std::abort();
    }
    apply_everywhere(env);
  } catch (const BadgeLinkError&) {
  }
  try {
    (void)time_authority::verify_time(input, fixed_keys());
  } catch (const BadgeLinkError&) {
  }
  return 0;
}

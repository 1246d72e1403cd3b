/*
 * Drives badge clocks from a counter the tests move by hand, so elapsed time is exact and nothing
 * sleeps. One table applies a single envelope to a prepared clock per row and checks outcome,
 * flags, time, epoch and leftover nonce together. Other tests follow sequences where earlier calls
 * matter: nonce reuse, the floor, power loss, forget_org and flags that linger. No rig is shared
 * between tests or rows, so no clock state carries over.
 */
#include "badgelink/agent/badge_clock.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <stdexcept>

namespace talvenor::badgelink::badge_clock {
namespace {

using clock::ClockEnvelope;

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
// Large enough that the rows can subtract up to an hour from it without wrapping the unsigned
// type.
constexpr std::uint64_t kT = 10'000'000;
// Taken from the clock's own constant, so the boundary rows test the exact limit and the first
// second past it.
constexpr std::uint64_t kWeek = clock::MAX_UNCHALLENGED_FORWARD;
const Bytes kNonce(clock::NONCE_LEN, 0x5A);

ClockEnvelope env(std::int64_t epoch, std::uint64_t t_issue, std::uint64_t not_after, Bytes nonce = {}) {
  // The clock never looks at signatures; a placeholder one is enough.
  return ClockEnvelope("acme", Bytes(8), epoch, t_issue, not_after, std::move(nonce), Bytes(64));
}

// A clock over a monotonic counter the test moves.
struct Rig {
  std::int64_t mono = 500;
  // The lambda holds this rig's address: the clock of a copied or moved rig would still read the
  // old counter, so rigs are built in place and passed by reference.
  BadgeClock clock{[this] { return mono; }};

  // Anchored by a challenged envelope at `t`, `epoch`.
  Rig& reset_to(std::uint64_t t, std::int64_t epoch) {
    // apply consumes this nonce, so the rig ends with nothing armed for the slot, flags 0 and the
    // floor at `t`.
    clock.arm_nonce(kNonce);
    EXPECT_EQ(clock.apply(env(epoch, t, t, kNonce)), ClockOutcome::RESET);
    return *this;
  }
};

// std::to_string has no overload for __int128, so times become text for comparing and for failure
// messages: 2^64+9 gives "max+10".
std::string text(const std::optional<Seconds>& t) {
  if (!t) return "none";
  const Seconds v = *t;
  if (v < 0 || v > static_cast<Seconds>(kMax)) {
    // Beyond 64 bits: printed as the excess over 2^64-1.
    return "max+" + std::to_string(static_cast<std::uint64_t>(v - static_cast<Seconds>(kMax)));
  }
  return std::to_string(static_cast<std::uint64_t>(v));
}

TEST(BadgeClock, ApplyTable) {
  using Setup = std::function<void(Rig&)>;
  const Setup fresh_clock = [](Rig&) {};
  const Setup at_t = [](Rig& r) { r.reset_to(kT, 3); };
  const Setup armed = [](Rig& r) { r.clock.arm_nonce(kNonce); };
  const Setup at_t_armed = [](Rig& r) { r.reset_to(kT, 3).clock.arm_nonce(kNonce); };
  // Leaves a running time with epoch 0, which a new clock can't show because it has no time base.
  const Setup no_epoch = [](Rig& r) { r.reset_to(kT, 3).clock.forget_org(); };
  const Setup at_max = [](Rig& r) { r.reset_to(kMax, 0xFFFFFFFFLL); };
  const Setup past_max = [](Rig& r) {
    r.reset_to(kMax, 0);
    r.mono += 10;
  };
  const Setup at_zero = [](Rig& r) { r.reset_to(0, 0); };
  const struct {
    const char* what;
    Setup setup;
    ClockEnvelope envelope;
    ClockOutcome outcome;
    std::uint8_t flags;
    std::string now;
    std::int64_t epoch;
    // True in just one row: a wrong nonce doesn't disarm the right one, while a fresh envelope
    // with the right nonce uses it up even when its epoch is stale.
    bool nonce_still_armed;
  } rows[] = {
      {"new clock, unchallenged", fresh_clock, env(1, kT, kT), ClockOutcome::NEEDS_NONCE_JUMP, FLAG_NEEDS_FRESH,
       "none", 0, false},
      {"new clock, fresh without an armed nonce", fresh_clock, env(1, kT, kT, kNonce), ClockOutcome::WRONG_NONCE,
       FLAG_NEEDS_FRESH, "none", 0, false},
      {"new clock, fresh with another nonce", armed, env(1, kT, kT, Bytes(16, 1)), ClockOutcome::WRONG_NONCE,
       FLAG_NEEDS_FRESH, "none", 0, true},
      {"new clock, fresh", armed, env(2, kT, kT, kNonce), ClockOutcome::RESET, 0, std::to_string(kT), 2, false},
      {"a full week ahead", at_t, env(3, kT + kWeek, kT + kWeek), ClockOutcome::ADVANCED, 0,
       std::to_string(kT + kWeek), 3, false},
      {"a week and a second ahead", at_t, env(3, kT + kWeek + 1, kMax), ClockOutcome::NEEDS_NONCE_JUMP, FLAG_JUMP,
       std::to_string(kT), 3, false},
      {"not ahead, time at not_after", at_t, env(3, kT, kT), ClockOutcome::UNCHANGED, 0, std::to_string(kT), 3, false},
      {"not ahead, time past not_after", at_t, env(3, kT - 5, kT - 1), ClockOutcome::UNCHANGED, FLAG_AHEAD,
       std::to_string(kT), 3, false},
      {"older epoch", at_t, env(2, kT + 10, kT + 10), ClockOutcome::STALE_EPOCH, 0, std::to_string(kT), 3, false},
      {"newer epoch", at_t, env(4, kT - 100, kT - 100), ClockOutcome::NEEDS_NONCE_EPOCH, FLAG_EPOCH,
       std::to_string(kT), 3, false},
      {"fresh, right nonce, older epoch", at_t_armed, env(2, kT + 5, kT + 5, kNonce), ClockOutcome::STALE_EPOCH, 0,
       std::to_string(kT), 3, false},
      {"fresh an hour behind", at_t_armed, env(3, kT - 3600, kT, kNonce), ClockOutcome::RESET, 0,
       std::to_string(kT - 3600), 3, false},
      {"fresh a year ahead into a new epoch", at_t_armed, env(9, kT + 31'536'000, kT, kNonce), ClockOutcome::RESET, 0,
       std::to_string(kT + 31'536'000), 9, false},
      {"no epoch, unchallenged of epoch 7 ahead", no_epoch, env(7, kT + 100, kT + 100), ClockOutcome::ADVANCED, 0,
       std::to_string(kT + 100), 7, false},
      {"no epoch, unchallenged of epoch 7 not ahead", no_epoch, env(7, kT, kT), ClockOutcome::UNCHANGED, 0,
       std::to_string(kT), 0, false},
      // Near the end of the 64-bit range nothing wraps.
      {"time 2^64-1, the same time", at_max, env(0xFFFFFFFFLL, kMax, kMax), ClockOutcome::UNCHANGED, 0,
       std::to_string(kMax), 0xFFFFFFFFLL, false},
      {"time past 2^64-1, envelope at 0", past_max, env(0, 0, 0), ClockOutcome::UNCHANGED, FLAG_AHEAD, "max+10", 0,
       false},
      {"time past 2^64-1, envelope at 2^64-1", past_max, env(0, kMax, kMax), ClockOutcome::UNCHANGED, FLAG_AHEAD,
       "max+10", 0, false},
      {"time 0, envelope at 2^64-1", at_zero, env(0, kMax, kMax), ClockOutcome::NEEDS_NONCE_JUMP, FLAG_JUMP, "0", 0,
       false},
      {"time 0, envelope a week on", at_zero, env(5, kWeek, kWeek), ClockOutcome::ADVANCED, 0, std::to_string(kWeek),
       5, false},
  };
  for (const auto& row : rows) {
    Rig rig;
    row.setup(rig);
    EXPECT_EQ(rig.clock.apply(row.envelope), row.outcome) << row.what;
    EXPECT_EQ(rig.clock.last_outcome, row.outcome) << row.what;
    EXPECT_EQ(static_cast<int>(rig.clock.flags), row.flags) << row.what;
    EXPECT_EQ(text(rig.clock.now()), row.now) << row.what;
    EXPECT_EQ(rig.clock.epoch, row.epoch) << row.what;
    // Checked last, because take_nonce disarms the nonce it matches.
    EXPECT_EQ(rig.clock.take_nonce(kNonce), row.nonce_still_armed) << row.what;
  }
}

TEST(BadgeClock, NoncesBelongToTheirSlotAndAreUsedOnce) {
  Rig rig;
  rig.clock.slot = 1;
  const Bytes first = rig.clock.new_nonce();
  ASSERT_EQ(first.size(), clock::NONCE_LEN);
  const Bytes second = rig.clock.new_nonce();
  EXPECT_NE(first, second);
  // The second new_nonce overwrote the first for slot 1; refusing the first leaves the second
  // armed for the RESET below.
  EXPECT_EQ(rig.clock.apply(env(1, kT, kT, first)), ClockOutcome::WRONG_NONCE);
  rig.clock.slot = 2;  // a nonce armed on another slot is not seen
  EXPECT_EQ(rig.clock.apply(env(1, kT, kT, second)), ClockOutcome::WRONG_NONCE);
  rig.clock.slot = 1;
  EXPECT_EQ(rig.clock.apply(env(1, kT, kT, second)), ClockOutcome::RESET);
  EXPECT_EQ(rig.clock.apply(env(1, kT, kT, second)), ClockOutcome::WRONG_NONCE);  // used up

  rig.clock.arm_nonce(kNonce);
  EXPECT_EQ(rig.clock.apply(env(0, kT, kT, kNonce)), ClockOutcome::STALE_EPOCH);
  EXPECT_EQ(rig.clock.apply(env(0, kT, kT, kNonce)), ClockOutcome::WRONG_NONCE);  // consumed by the epoch check

  rig.clock.arm_nonce(kNonce);
  try {
    // The length is checked before the stored nonce is touched, so both refused calls leave kNonce
    // armed.
    rig.clock.arm_nonce(Bytes(15));
    ADD_FAILURE() << "a 15-byte nonce was armed";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "clock nonce must be 16 bytes");
  }
  EXPECT_THROW(rig.clock.arm_nonce(Bytes(17)), std::invalid_argument);
  EXPECT_FALSE(rig.clock.take_nonce(Bytes(15)));
  EXPECT_FALSE(rig.clock.take_nonce(Bytes(16, 0)));
  EXPECT_TRUE(rig.clock.take_nonce(kNonce));  // still the one armed before the refusals
  EXPECT_FALSE(rig.clock.take_nonce(kNonce));
}

TEST(BadgeClock, FloorRisesOnlyInHourSteps) {
  Rig rig;
  rig.mono = 0;
  rig.reset_to(1000, 1);
  EXPECT_EQ(rig.clock.persisted_floor, Seconds{1000});
  // The anchor was set at counter 0, so the time is 1000 + 3599 = 4599, one second short of
  // PERSIST_EVERY above the floor.
  rig.mono = 3599;
  EXPECT_EQ(rig.clock.now(), Seconds{4599});
  EXPECT_EQ(rig.clock.persisted_floor, Seconds{1000});
  rig.mono = 3600;
  EXPECT_EQ(rig.clock.now(), Seconds{4600});
  EXPECT_EQ(rig.clock.persisted_floor, Seconds{4600});
  // An unchallenged envelope reads the time, which may raise the floor.
  rig.mono = 7200;
  // The time is 8200, again 3600 above the floor; the envelope at 100 is far behind and doesn't
  // move the anchor.
  EXPECT_EQ(rig.clock.apply(env(1, 100, 100)), ClockOutcome::UNCHANGED);
  EXPECT_EQ(rig.clock.persisted_floor, Seconds{8200});
}

TEST(BadgeClock, PowerLossResumesFromTheFloor) {
  Rig rig;
  rig.mono = 0;
  rig.reset_to(1000, 4);
  rig.mono = 3600;
  EXPECT_EQ(rig.clock.now(), Seconds{4600});
  rig.clock.slot = 3;
  rig.clock.new_nonce();
  rig.clock.slot = 0;
  rig.clock.arm_nonce(kNonce);
  // Epoch 5 is turned away before judge reads the time, so the floor stays at 4600.
  rig.clock.apply(env(5, 1, 1));  // FLAG_EPOCH
  rig.mono = 4500;                // 900 seconds more
  rig.clock.power_loss();
  // The 900 seconds counted since the floor rose are lost: the clock resumes at 4600 with counter
  // 4500 as its new anchor, so counter 4510 gives 4610 below.
  EXPECT_EQ(rig.clock.now(), Seconds{4600});
  EXPECT_EQ(rig.clock.flags, FLAG_NEEDS_FRESH);
  EXPECT_EQ(rig.clock.epoch, 4);
  EXPECT_FALSE(rig.clock.take_nonce(kNonce));
  rig.mono = 4510;
  EXPECT_EQ(rig.clock.now(), Seconds{4610});

  // A clock that was never set has no floor to resume from, so it stays without a time.
  Rig never;
  never.clock.power_loss();
  EXPECT_EQ(never.clock.now(), std::nullopt);
  EXPECT_EQ(never.clock.flags, FLAG_NEEDS_FRESH);
}

TEST(BadgeClock, ForgetOrgKeepsTimeAndFlags) {
  Rig rig;
  rig.reset_to(kT, 6);
  rig.clock.apply(env(6, kT - 10, kT - 5));  // FLAG_AHEAD
  rig.clock.slot = 2;
  rig.clock.arm_nonce(kNonce);
  rig.clock.forget_org();
  EXPECT_EQ(rig.clock.epoch, 0);
  EXPECT_EQ(rig.clock.flags, FLAG_AHEAD);
  EXPECT_EQ(rig.clock.now(), Seconds{kT});
  // Slot 2 is still selected, so the refusal comes from the cleared nonces and not from a change
  // of slot.
  EXPECT_FALSE(rig.clock.take_nonce(kNonce));
}

TEST(BadgeClock, EpochAndJumpFlagsStayUntilTheyAreAnswered) {
  Rig rig;
  rig.reset_to(kT, 3);
  rig.clock.apply(env(4, kT, kT));
  // Twice the forward limit is too far for an unchallenged step, so FLAG_JUMP joins FLAG_EPOCH: 4
  // | 8 = 12.
  rig.clock.apply(env(3, kT + 2 * kWeek, kMax));
  EXPECT_EQ(rig.clock.flags, FLAG_EPOCH | FLAG_JUMP);
  EXPECT_EQ(rig.clock.apply(env(3, kT, kT)), ClockOutcome::UNCHANGED);
  EXPECT_EQ(rig.clock.flags, FLAG_EPOCH | FLAG_JUMP);
  // A step within the limit answers the jump but not the newer epoch, which takes the fresh
  // envelope below.
  EXPECT_EQ(rig.clock.apply(env(3, kT + 10, kT + 10)), ClockOutcome::ADVANCED);
  EXPECT_EQ(rig.clock.flags, FLAG_EPOCH);
  rig.clock.arm_nonce(kNonce);
  EXPECT_EQ(rig.clock.apply(env(4, kT, kT, kNonce)), ClockOutcome::RESET);
  EXPECT_EQ(rig.clock.flags, 0);
}

TEST(BadgeClock, OutcomeCodesAndTexts) {
  const std::pair<ClockOutcome, std::string_view> rows[] = {
      {ClockOutcome::RESET, "reset"},
      {ClockOutcome::ADVANCED, "advanced"},
      {ClockOutcome::UNCHANGED, "unchanged"},
      {ClockOutcome::STALE_EPOCH, "stale_epoch"},
      {ClockOutcome::NEEDS_NONCE_EPOCH, "needs_nonce_epoch"},
      {ClockOutcome::NEEDS_NONCE_JUMP, "needs_nonce_jump"},
      {ClockOutcome::WRONG_NONCE, "wrong_nonce"},
  };
  // The index doubles as the expected wire code, so reordering the enum fails here.
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    EXPECT_EQ(code_of(rows[i].first), i);
    EXPECT_EQ(value_of(rows[i].first), rows[i].second);
    EXPECT_EQ(outcome_from_code(static_cast<std::int64_t>(i)), rows[i].first);
  }
  // 7 is the first code past WRONG_NONCE; 255 still fits the enum's byte, so it is the range check
  // that has to refuse it.
  EXPECT_THROW(outcome_from_code(7), std::out_of_range);
  EXPECT_THROW(outcome_from_code(255), std::out_of_range);
  EXPECT_THROW(outcome_from_code(-1), std::out_of_range);
}

}  // namespace
}  // namespace talvenor::badgelink::badge_clock

/*
 * Keeps time as an anchor, a signed time paired with the monotonic reading taken when it was set,
 * and adds the seconds elapsed since. An envelope goes through apply to judge, which may move the
 * anchor, the epoch and the flags; a challenged one must first match the nonce armed for the
 * current slot. Reading the time also raises a floor now and then, and power_loss starts again
 * from that floor.
 */
#include "badgelink/agent/badge_clock.h"

#include <algorithm>
#include <stdexcept>

#include "badgelink/protocol/crypto.h"

namespace talvenor::badgelink::badge_clock {

std::string_view value_of(ClockOutcome outcome) noexcept {
  switch (outcome) {
    case ClockOutcome::RESET: return "reset";
    case ClockOutcome::ADVANCED: return "advanced";
    case ClockOutcome::UNCHANGED: return "unchanged";
    case ClockOutcome::STALE_EPOCH: return "stale_epoch";
    case ClockOutcome::NEEDS_NONCE_EPOCH: return "needs_nonce_epoch";
    case ClockOutcome::NEEDS_NONCE_JUMP: return "needs_nonce_jump";
    case ClockOutcome::WRONG_NONCE: return "wrong_nonce";
  }
  return "";
}

// WRONG_NONCE has the highest code, 6, so it bounds the range; an outcome added after it needs
// this check moved along.
ClockOutcome outcome_from_code(std::int64_t code) {
  if (code < 0 || code > code_of(ClockOutcome::WRONG_NONCE)) {
    throw std::out_of_range("clock outcome code " + std::to_string(code) + " out of range");
  }
  return static_cast<ClockOutcome>(code);
}

BadgeClock::BadgeClock(Monotonic monotonic) : mono_(std::move(monotonic)) {
  if (!mono_) throw std::invalid_argument("a badge clock needs a monotonic source");
}

void BadgeClock::set(Seconds signed_time) {
  anchor_time_ = signed_time;
  anchor_mono_ = mono_();
  persisted_floor = signed_time;
}

std::optional<Seconds> BadgeClock::now() {
  if (!anchor_time_) return std::nullopt;
  const Seconds t = *anchor_time_ + (static_cast<Seconds>(mono_()) - anchor_mono_);
  // The floor moves here only in steps of at least 3600 seconds: set at 1000, it stays there at
  // time 4599 and becomes 4600 at 4600.
  if (!persisted_floor || t - *persisted_floor >= PERSIST_EVERY) persisted_floor = t;
  return t;
}

Bytes BadgeClock::new_nonce() {
  Bytes nonce = crypto::random_bytes(clock::NONCE_LEN);
  std::copy(nonce.begin(), nonce.end(), nonces_[slot].begin());
  return nonce;
}

void BadgeClock::arm_nonce(ByteView nonce) {
  if (nonce.size() != clock::NONCE_LEN) throw std::invalid_argument("clock nonce must be 16 bytes");
  std::copy(nonce.begin(), nonce.end(), nonces_[slot].begin());
}

bool BadgeClock::take_nonce(ByteView nonce) {
  const auto it = nonces_.find(slot);
  if (it == nonces_.end() || nonce.size() != clock::NONCE_LEN) return false;
  // A mismatch returns before the erase, so the armed nonce stays usable.
  if (!crypto::ct_equal(nonce, it->second)) return false;
  nonces_.erase(it);
  return true;
}

ClockOutcome BadgeClock::apply(const clock::ClockEnvelope& envelope) {
  const ClockOutcome outcome = judge(envelope);
  last_outcome = outcome;
  return outcome;
}

ClockOutcome BadgeClock::judge(const clock::ClockEnvelope& env) {
  if (env.fresh()) {
    if (!take_nonce(env.nonce())) return ClockOutcome::WRONG_NONCE;
    // The nonce is already spent here, so a stale epoch costs a new challenge.
    if (env.epoch() < epoch) return ClockOutcome::STALE_EPOCH;
    epoch = env.epoch();
    set(env.t_issue());
    flags = 0;
    return ClockOutcome::RESET;
  }
  // Epoch 0 stands for none known and lets an envelope of any epoch through to the time checks.
  if (epoch != 0 && env.epoch() < epoch) return ClockOutcome::STALE_EPOCH;
  if (epoch != 0 && env.epoch() > epoch) {
    flags |= FLAG_EPOCH;
    return ClockOutcome::NEEDS_NONCE_EPOCH;
  }
  const std::optional<Seconds> t = now();
  if (!t) {
    flags |= FLAG_NEEDS_FRESH;
    return ClockOutcome::NEEDS_NONCE_JUMP;
  }
  const Seconds issued = env.t_issue();
  if (issued > *t) {
    if (issued - *t > static_cast<Seconds>(clock::MAX_UNCHALLENGED_FORWARD)) {
      flags |= FLAG_JUMP;
      return ClockOutcome::NEEDS_NONCE_JUMP;
    }
    if (epoch == 0) epoch = env.epoch();
    set(issued);
    // FLAG_EPOCH is left set: a step within the current epoch doesn't answer the newer one that
    // was seen.
    flags &= static_cast<std::uint8_t>(~(FLAG_NEEDS_FRESH | FLAG_AHEAD | FLAG_JUMP));
    return ClockOutcome::ADVANCED;
  }
  if (*t > static_cast<Seconds>(env.not_after())) {
    flags |= FLAG_AHEAD;
  } else {
    flags &= static_cast<std::uint8_t>(~FLAG_AHEAD);
  }
  flags &= static_cast<std::uint8_t>(~FLAG_NEEDS_FRESH);
  return ClockOutcome::UNCHANGED;
}

void BadgeClock::power_loss() {
  nonces_.clear();
  if (!persisted_floor) {
    anchor_time_.reset();
    anchor_mono_ = 0;
  } else {
    anchor_time_ = *persisted_floor;
    anchor_mono_ = mono_();
  }
  flags = FLAG_NEEDS_FRESH;
}

void BadgeClock::forget_org() {
  epoch = 0;
  nonces_.clear();
}

}  // namespace talvenor::badgelink::badge_clock

// The badge's local clock: PC times forward only, signed times, the owner's
// decision on a proposed time, and the time that pairings and tickets use.
// Sums are signed 128-bit: no PC time near 2^64 wraps.

#include "badgelink/protocol/crypto.h"
#include "badgelink/protocol/time_authority.h"
#include "badgelink/peers/soft_badge.h"

namespace talvenor::badgelink::soft_badge {

namespace ta = time_authority;

namespace {
constexpr Seconds FLOOR_STEP = 3600;  // PC times raise the floor by at least this
}

// Without an anchor the floor itself is the reading, and a floor of 0 means no time is known. With
// anchor {1000, 50}, clock 60 and floor 0 the result is 1010.
std::optional<Seconds> SoftBadge::_local_now() const {
  const Seconds floor = pair_record.floor;
  if (!_pair_anchor) return floor == 0 ? std::nullopt : std::optional<Seconds>(floor);
  const auto [t, mono] = *_pair_anchor;
  return std::max(t + (static_cast<Seconds>(_clock()) - mono), floor);
}

// A time at or below the present reading changes nothing. The bound caps the step over that
// reading, so it has no effect while no time is known.
void SoftBadge::_local_clock_forward(Seconds t, std::optional<Seconds> bound) {
  if (const std::optional<Seconds> now = _local_now()) {
    if (t <= *now) return;
    if (bound) t = std::min(t, *now + *bound);
  }
  _pair_anchor = std::pair<Seconds, std::int64_t>{t, _clock()};
  local_time_source = "pc";
  // Advances under an hour stay in the anchor: with floor 10000, t = 13599 leaves it and t = 13600
  // raises it.
  if (pair_record.floor == 0 || t >= pair_record.floor + FLOOR_STEP) pair_record.floor = t;
}

// Age is counted on the monotonic clock, so PC or owner changes to the local time do not alter it.
bool SoftBadge::needs_signed_time() const {
  if (!_time_signed_mono) return true;
  return static_cast<Seconds>(_clock()) - *_time_signed_mono >= static_cast<Seconds>(ta::REFRESH_SEC);
}

bool SoftBadge::_take_local_time(ByteView blob, std::optional<ByteView> nonce) {
  std::optional<clock::ClockEnvelope> env;
  try {
    env = _time_keys ? ta::verify_time(blob, *_time_keys) : ta::verify_time(blob);
  } catch (const BadgeLinkError&) {
    return false;
  }
  // Runs after verification, so a blob that fails to verify does not reach the armed nonce.
  const bool ok = nonce ? crypto::ct_equal(env->nonce(), *nonce) : clock.take_nonce(env->nonce());
  if (!ok) return false;
  const std::int64_t mono = _clock();
  _pair_anchor = std::pair<Seconds, std::int64_t>{static_cast<Seconds>(env->t_issue()), mono};
  // Assigned rather than maximised: a signed time may move the clock back, and a higher old floor
  // would hide it.
  pair_record.floor = env->t_issue();
  _time_signed_mono = mono;
  local_time_source = "signed";
  _time_prop.reset();
  return true;
}

std::int64_t SoftBadge::_propose_time(Seconds t) {
  if (state == BadgeState::CLAIMED) return ta::PROPOSE_REFUSED;
  if (_time_signed_mono && !needs_signed_time()) return ta::PROPOSE_NOT_NEEDED;
  // The first test keeps an absent session from matching an absent declined session.
  if (session_id() && session_id() == _time_prop_declined) return ta::PROPOSE_REFUSED;
  if (const std::optional<Seconds> now = _local_now()) {
    if (*now - static_cast<Seconds>(ta::PROPOSE_TOLERANCE) <= t &&
        t <= *now + static_cast<Seconds>(pairing::MAX_FORWARD)) {
      return ta::PROPOSE_NOT_NEEDED;
    }
  }
  _time_prop = TimeProposal{t, _clock(), session_id()};
  return ta::PROPOSE_ASKING;
}

// Reading also applies the time-out: a lapsed proposal is dropped here and its session marked as
// declined.
std::optional<TimeProposalView> SoftBadge::time_proposal() {
  if (!_time_prop) return std::nullopt;
  const Seconds elapsed = static_cast<Seconds>(_clock()) - _time_prop->mono;
  if (elapsed >= static_cast<Seconds>(ta::PROPOSAL_TIMEOUT)) {
    _time_prop_declined = _time_prop->session;
    _time_prop.reset();
    return std::nullopt;
  }
  return TimeProposalView{_time_prop->t + elapsed, _local_now()};
}

void SoftBadge::time_decide(bool accept) {
  // Going through time_proposal() rejects a lapsed proposal and adds the time spent waiting to the
  // accepted value.
  const std::optional<TimeProposalView> prop = time_proposal();
  if (!prop) throw StateError("no date waiting for the owner");
  if (accept) {
    _pair_anchor = std::pair<Seconds, std::int64_t>{prop->proposed, _clock()};
    pair_record.floor = prop->proposed;
    local_time_source = "user";
  } else {
    _time_prop_declined = _time_prop->session;
  }
  _time_prop.reset();
}

std::optional<Seconds> SoftBadge::_pair_now() {
  if (state == BadgeState::CLAIMED) return clock.now();
  return _local_now();
}

std::optional<Seconds> SoftBadge::_remember_preview() {
  if (!_pair || _pair->allows < pairing::ALLOW_REMEMBER) return std::nullopt;
  std::optional<Seconds> now;
  if (state == BadgeState::CLAIMED || _pair->signed_time.value_or(false)) {
    now = _pair_now();
  } else {
    // An unsigned pairing takes the later of the badge's time and the PC's; 0 then stands for no
    // time at all.
    now = std::max(_local_now().value_or(0), static_cast<Seconds>(_pair->durer_time));
  }
  if (!now || *now == 0) return std::nullopt;
  return *now + static_cast<Seconds>(pairing::LIFETIMES_DAYS.back()) * static_cast<Seconds>(pairing::DAY);
}

// The comparison is strict, so a pairing is still alive at exactly the time-out.
bool SoftBadge::_pair_expired() const {
  if (!_pair) return false;
  return _clock() - _pair->started > pairing::PAIRING_TIMEOUT_SEC;
}

}  // namespace talvenor::badgelink::soft_badge

/*
 * Token buckets refilled on demand: no timer runs, and a bucket's tokens are worked out from the
 * time since it was last brought up to date. try_take finds or makes the bucket under mu_, stores
 * the refilled count, then takes from it. tokens does the same sum and stores nothing.
 */
#include "core/account_rate.h"

#include <algorithm>
#include <chrono>
#include <iterator>

namespace talvenor::core {

namespace {

AccountRate::Limits sane(AccountRate::Limits l) {
  l.burst = std::max(l.burst, 1.0);
  l.per_second = std::max(l.per_second, 0.0);
  return l;
}

}  // namespace

AccountRate::AccountRate(Limits limits, const Clock& clock) : limits_(sane(limits)), clock_(clock) {}

double AccountRate::filled(const Bucket& b, Clock::MonoTime now) const {
  // Callers read the clock before they lock, so another thread may have set b.at later than this
  // now; no time is credited then.
  if (now <= b.at) return b.tokens;
  const double seconds = std::chrono::duration<double>(now - b.at).count();
  return std::min(limits_.burst, b.tokens + seconds * limits_.per_second);
}

AccountRate::Bucket& AccountRate::bucket_locked(const Account& account, Clock::MonoTime now) {
  auto it = buckets_.find(account);
  if (it != buckets_.end()) return it->second;
  if (buckets_.size() >= MAX_ACCOUNTS) {
    // A full bucket tells nothing a new one would not: forgotten.
    for (auto f = buckets_.begin(); f != buckets_.end();) {
      f = filled(f->second, now) >= limits_.burst ? buckets_.erase(f) : std::next(f);
    }
  }
  // The shared bucket may come on top of MAX_ACCOUNTS others.
  const Account key = buckets_.size() < MAX_ACCOUNTS ? account : Account();
  it = buckets_.find(key);
  if (it == buckets_.end()) it = buckets_.emplace(key, Bucket{limits_.burst, now}).first;
  return it->second;
}

bool AccountRate::try_take(const Account& account) {
  const Clock::MonoTime now = clock_.monotonic();
  std::lock_guard lock(mu_);
  Bucket& b = bucket_locked(account, now);
  // Stored even when the take is refused: at 2 a second, an empty bucket holds 0.5 after 250 ms
  // and 1 after 500 ms.
  b.tokens = filled(b, now);
  b.at = std::max(b.at, now);
  if (b.tokens < 1.0) return false;
  b.tokens -= 1.0;
  return true;
}

double AccountRate::tokens(const Account& account) const {
  const Clock::MonoTime now = clock_.monotonic();
  std::lock_guard lock(mu_);
  const auto it = buckets_.find(account);
  return it == buckets_.end() ? limits_.burst : filled(it->second, now);
}

std::size_t AccountRate::accounts() const {
  std::lock_guard lock(mu_);
  return buckets_.size();
}

}  // namespace talvenor::core

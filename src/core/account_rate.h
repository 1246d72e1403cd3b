#pragma once

// Admission by rate per local account, for a server whose peers are other
// accounts of this machine (the kernel tells the peer's uid): each account
// has a bucket of `burst` tokens that fills at `per_second`; a connection
// takes one, and one that finds its account's bucket empty is refused before
// anything is spent on it. An account's connections never take another's
// tokens, so a churning account slows only itself.
//
// Memory is bounded: at most MAX_ACCOUNTS buckets are kept. A bucket that has
// filled up again is the same as a new one and is forgotten first; beyond
// that, newcomers share one bucket (counted as the unknown account).
//
//   core::AccountRate rate({.burst = 8, .per_second = 4}, clock);
//   if (!rate.try_take(uid)) close_at_once();

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>

#include "core/clock.h"

namespace talvenor::core {

class AccountRate {
 public:
  // nullopt: an account the kernel did not tell; all such peers share a bucket.
  using Account = std::optional<std::uint32_t>;
  struct Limits {
    double burst = 1;       // tokens a full bucket holds (below 1 counts as 1)
    double per_second = 1;  // tokens it regains each second (below 0 counts as 0)
  };
  static constexpr std::size_t MAX_ACCOUNTS = 256;

  AccountRate(Limits limits, const Clock& clock);
  AccountRate(const AccountRate&) = delete;
  AccountRate& operator=(const AccountRate&) = delete;

  const Limits& limits() const noexcept { return limits_; }
  // Takes one token of `account`'s bucket; false when it holds less than one.
  bool try_take(const Account& account);
  // The tokens `account` holds now (a full bucket for one never seen).
  double tokens(const Account& account) const;
  // Buckets kept now.
  std::size_t accounts() const;

 private:
  struct Bucket {
    double tokens = 0;
    Clock::MonoTime at{};
  };
  double filled(const Bucket& b, Clock::MonoTime now) const;
  Bucket& bucket_locked(const Account& account, Clock::MonoTime now);
  const Limits limits_;
  const Clock& clock_;
  mutable std::mutex mu_;  // guards buckets_
  std::map<Account, Bucket> buckets_;
};

}  // namespace talvenor::core

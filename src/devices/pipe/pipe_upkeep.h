// What both hosts' reader-event pipe servers do beside serving: waiting for a
// pipe name another program holds (the other host, a `debug` run beside the
// service), and counting their clients per account instead of a line each.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "core/account_shares.h"
#include "core/clock.h"
#include "platform/pipe.h"

namespace talvenor::devices::named_pipe {

struct HeldNameWait {
  // The pause before the next try after `failures` refusals; empty: core::bind_retry_delay.
  std::function<std::chrono::milliseconds(int failures)> delay;
  // Pauses unless told to stop; true when told to stop. Required.
  std::function<bool(std::chrono::milliseconds)> wait;
  // Told once, at the first refusal.
  std::function<void(const platform::pipe::NameHeld&)> refused;
  // Told at the first refusal of the pipe folder or its locks folder (one
  // another account left behind), and again only when its reason changes:
  // waited for as a held name is. Empty: such a refusal reaches the caller.
  std::function<void(const platform::pipe::FolderRefused&)> folder_refused;
  // Told when a try binds after `failures` refused ones.
  std::function<void(int failures)> bound;
};
// Calls `bind` again while it is refused with NameHeld (or FolderRefused),
// without end; null when told to stop first. Any other failure reaches the
// caller.
std::unique_ptr<platform::pipe::Listener> bind_when_free(
    const std::function<std::unique_ptr<platform::pipe::Listener>()>& bind, const HeldNameWait& wait);

// Clients per account and those that left before their greeting, said at
// most once per SUMMARY_EVERY: a client may come and go as fast as it likes,
// and the log sees a line a minute per account. At most MAX_ACCOUNTS accounts
// are told apart; the rest are counted together (no account).
inline constexpr std::chrono::seconds SUMMARY_EVERY{60};
class ClientTally {
 public:
  using Account = core::AccountShares::Account;
  static constexpr std::size_t MAX_ACCOUNTS = 32;
  struct Counts {
    Account account;
    std::uint64_t connections = 0;
    std::uint64_t left_early = 0;  // of those, gone before their greeting
    std::uint64_t over_rate = 0;   // closed at accept, over the account's rate (not among `connections`)
  };
  explicit ClientTally(const core::Clock& clock, core::Clock::Duration every = SUMMARY_EVERY)
      : clock_(clock), every_(every) {}
  void connected(const Account& account);
  void left_early(const Account& account);
  void over_rate(const Account& account);
  // The counts to say now: empty until `every` has passed since the first
  // count after the last summary; what it returns is counted afresh.
  std::vector<Counts> due();

 private:
  Counts& slot(const Account& account);  // mu_ held
  const core::Clock& clock_;
  const core::Clock::Duration every_;
  std::mutex mu_;  // guards the fields below
  std::map<Account, Counts> counts_;
  std::optional<core::Clock::MonoTime> since_;
};

}  // namespace talvenor::devices::named_pipe

// Who the reader-event pipe serves, on both hosts. The socket admits every
// account with a session, so one such account could otherwise take every
// place: here one account holds at most `per_account` clients, the accounts
// without reserved room (all but root and the console session's user) at
// most `unreserved` together, and all at most `max_clients`, so root and the
// console's user always find room (the local HTTPS service's admission,
// core::AccountShares). A newcomer beyond its account's share is refused
// while others are still admitted.
//
// Before any of that, each account but root and this process's own (the
// accounts the pipe's SY names: the service, the logon side) is held to a
// rate of new connections: a burst of ADMISSION_BURST, then
// ADMISSION_PER_SECOND (core::AccountRate). A connection over it costs the
// host one accept and one close, no session probe, thread or greeting, so a
// churning account pays for its loop about what the host pays.
//
// A client holds its place from the accept until its connection is closed;
// what it sent is never read (the pipe is outbound only): its read side is
// shut at accept, before it is admitted, so it fills no queue of ours.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>

#include "core/account_rate.h"
#include "core/account_shares.h"
#include "core/clock.h"
#include "machine/console_user.h"
#include "platform/pipe.h"

namespace talvenor::devices::named_pipe {

// Connected clients at once; one more is closed at accept, before HELLO.
inline constexpr std::size_t MAX_CLIENTS = 64;
// Of those, what one account may hold, and the accounts without reserved
// room together: root and the console's user each keep a whole share.
inline constexpr std::size_t MAX_CLIENTS_PER_ACCOUNT = 16;
inline constexpr std::size_t MAX_CLIENTS_UNRESERVED = 32;
// New connections of one account: an observer connects once and stays, a
// tool once a run, and a login may start a few of them at once, each
// reconnecting after a stop; 8 at once and 4 a second leave them all room,
// while a loop gets a greeting (a thread, the machine's information) at most
// 4 times a second.
inline constexpr double ADMISSION_BURST = 8;
inline constexpr double ADMISSION_PER_SECOND = 4;

// Shuts the read side of an accepted client and lets go of what it queued
// before: what it sends from here fails on its side.
void shut_read_side(platform::pipe::Connection& client) noexcept;
// Whether the client closed its end; never waits. A writer with nothing to
// write asks this every CLIENT_GONE_CHECK, so a client that left gives its
// place back then, not at the next keepalive's failed write.
bool client_gone(const platform::pipe::Connection& client) noexcept;
inline constexpr std::chrono::milliseconds CLIENT_GONE_CHECK{1000};

class ClientAdmission {
 public:
  using Account = core::AccountShares::Account;
  using Verdict = core::AccountShares::Verdict;
  // Whether an account has reserved room. Empty: root and the console session's user.
  using Reserved = std::function<bool(const Account&)>;
  // Whether an account is held to no rate. Empty: root and this process's own uid.
  using RateExempt = std::function<bool(const Account&)>;
  struct Limits {
    std::size_t max_clients = MAX_CLIENTS;  // 0 counts as 1
    std::size_t per_account = MAX_CLIENTS_PER_ACCOUNT;
    std::size_t unreserved = MAX_CLIENTS_UNRESERVED;
    core::AccountRate::Limits rate{.burst = ADMISSION_BURST, .per_second = ADMISSION_PER_SECOND};
    RateExempt rate_exempt;
  };
  // A refusal, and whether to say it now: each kind is said at most once a
  // minute, with how many of that kind were refused since it was last said.
  struct Refusal {
    Verdict verdict = Verdict::Admitted;
    Account account;
    std::size_t held = 0;   // what the full bound counts: all, the account's own, or the unreserved accounts'
    std::size_t bound = 0;  // that bound
    std::size_t refused = 0;
    bool say = false;
  };

  // `console_thread`: the name of the console-user watch's thread, started
  // at the first account other than root (none with `reserved` given).
  ClientAdmission(Limits limits, Reserved reserved, const char* console_thread, const core::Clock& clock);
  ~ClientAdmission();
  ClientAdmission(const ClientAdmission&) = delete;
  ClientAdmission& operator=(const ClientAdmission&) = delete;

  // Whether one more connection of `account` is within its rate (taking
  // from it); asked at accept, before anything else. Any thread.
  bool within_rate(const Account& account);
  // A place for a client of `account`, else an empty one with `refusal` set.
  core::AccountShares::Place admit(const Account& account, Refusal& refusal);
  // Ends the console-user watch; any thread.
  void stop();
  const core::AccountShares& shares() const noexcept { return shares_; }

 private:
  struct Said {
    std::optional<core::Clock::MonoTime> at;
    std::size_t refused = 0;
  };
  static Limits sane(Limits l);
  const Limits limits_;
  core::AccountShares shares_;
  core::AccountRate rate_;
  const std::uint32_t own_uid_;
  machine::ReservedRoom default_reserved_;
  const Reserved reserved_;
  const core::Clock& clock_;
  std::mutex mu_;  // guards said_
  std::map<Verdict, Said> said_;
};

}  // namespace talvenor::devices::named_pipe

#include "devices/pipe/client_admission.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <utility>

namespace talvenor::devices::named_pipe {

namespace {

constexpr auto kRefusalLineInterval = std::chrono::seconds(60);
// What one accept lets go of at most: a client cannot queue more than its
// backlog of messages before it is accepted.
constexpr int kDrainMessagesMax = 256;

}  // namespace

void shut_read_side(platform::pipe::Connection& client) noexcept {
  const int fd = client.fd();
  if (fd < 0) return;
  ::shutdown(fd, SHUT_RD);
  // Sent before the shut: dropped whole without being copied (MSG_TRUNC).
  char byte = 0;
  for (int i = 0; i < kDrainMessagesMax; ++i) {
    if (::recv(fd, &byte, 1, MSG_DONTWAIT | MSG_TRUNC) <= 0) break;
  }
}

bool client_gone(const platform::pipe::Connection& client) noexcept {
  if (client.fd() < 0) return true;
  // The read side is ours to shut (POLLIN stays set): only the peer's close
  // shuts both, which is a hang-up.
  pollfd p{client.fd(), 0, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
}

ClientAdmission::Limits ClientAdmission::sane(Limits l) {
  if (l.max_clients == 0) l.max_clients = 1;
  return l;
}

ClientAdmission::ClientAdmission(Limits limits, Reserved reserved, const char* console_thread,
                                 const core::Clock& clock)
    : limits_(sane(limits)),
      shares_({.total = limits_.max_clients, .per_account = limits_.per_account, .unreserved = limits_.unreserved}),
      rate_(limits_.rate, clock),
      own_uid_(::geteuid()),
      default_reserved_(console_thread),
      reserved_(std::move(reserved)),
      clock_(clock) {}

ClientAdmission::~ClientAdmission() { stop(); }

void ClientAdmission::stop() { default_reserved_.stop(); }

bool ClientAdmission::within_rate(const Account& account) {
  const bool exempt = limits_.rate_exempt ? limits_.rate_exempt(account)
                                          : account && (*account == 0 || *account == own_uid_);
  return exempt || rate_.try_take(account);
}

core::AccountShares::Place ClientAdmission::admit(const Account& account, Refusal& refusal) {
  // Never waits for the session service: the watch answers from what it knows.
  const bool reserved = reserved_ ? reserved_(account) : default_reserved_(account);
  core::AccountShares::Standing now;
  core::AccountShares::Place place = shares_.try_take(account, reserved, &now);
  if (place) return place;
  refusal = Refusal{};
  refusal.verdict = now.verdict;
  refusal.account = account;
  switch (now.verdict) {
    case Verdict::TotalFull:
      refusal.held = now.total;
      refusal.bound = limits_.max_clients;
      break;
    case Verdict::AccountFull:
      refusal.held = now.held;
      refusal.bound = limits_.per_account;
      break;
    default:
      refusal.held = now.unreserved;
      refusal.bound = limits_.unreserved;
      break;
  }
  const auto at = clock_.monotonic();
  const std::lock_guard hold(mu_);
  Said& said = said_[now.verdict];
  ++said.refused;
  if (!said.at || at - *said.at >= kRefusalLineInterval) {
    refusal.say = true;
    refusal.refused = std::exchange(said.refused, 0);
    said.at = at;
  }
  return place;
}

}  // namespace talvenor::devices::named_pipe

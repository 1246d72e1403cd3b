/*
 * Counts connections in a State that the shares and their places own together, under its one
 * mutex. try_take judges the bounds in standing_locked and raises the counts in place_locked
 * without letting go of the lock in between. The place notes which counts it raised, and release
 * lowers just those. The functions ending in _locked expect the caller to hold the mutex, which
 * can't be locked twice by one thread.
 */
#include "core/account_shares.h"

#include <map>
#include <mutex>
#include <set>
#include <utility>

namespace talvenor::core {

// Shared by the shares and every place, so a place may end after its shares.
struct AccountShares::State {
  std::mutex mu;  // guards the fields below
  std::size_t total = 0;
  std::size_t unreserved = 0;
  // Filled only when per_account is bounded; an account whose count falls to 0 is erased, so the
  // map doesn't grow with past accounts.
  std::map<Account, std::size_t> of;
  std::set<Account> refusal_said;  // until the account's count falls

  // Lowers a count this place raised; a count at 0 is left there, never wrapped.
  static void lower(std::size_t& count) noexcept {
    if (count != 0) --count;
  }
};

AccountShares::Place::Place(Place&& other) noexcept
    : state_(std::move(other.state_)),
      account_(std::move(other.account_)),
      reserved_(other.reserved_),
      for_account_(other.for_account_),
      unreserved_(other.unreserved_) {
  other.state_.reset();
}

AccountShares::Place& AccountShares::Place::operator=(Place&& other) noexcept {
  if (this != &other) {
    // The old place is given back before its fields are overwritten, or its counts would stay
    // raised. Without the self check this would give up the very place being assigned.
    release();
    state_ = std::move(other.state_);
    other.state_.reset();
    account_ = std::move(other.account_);
    reserved_ = other.reserved_;
    for_account_ = other.for_account_;
    unreserved_ = other.unreserved_;
  }
  return *this;
}

void AccountShares::Place::release() noexcept {
  // Emptying state_ first makes a second call return below. The local pointer is declared before
  // the lock, so it outlives it: the mutex is unlocked before the last owner can free the State.
  const std::shared_ptr<State> state = std::exchange(state_, nullptr);
  if (!state) return;
  const std::lock_guard hold(state->mu);
  State::lower(state->total);
  if (unreserved_) State::lower(state->unreserved);
  if (for_account_) {
    const auto it = state->of.find(account_);
    if (it != state->of.end()) {
      State::lower(it->second);
      if (it->second == 0) state->of.erase(it);
    }
    // Any fall counts, not just one to 0.
    state->refusal_said.erase(account_);
  }
}

AccountShares::AccountShares(Limits limits) : limits_(limits), state_(std::make_shared<State>()) {}

AccountShares::~AccountShares() = default;

AccountShares::Standing AccountShares::standing(const Account& account, bool reserved) const {
  const std::lock_guard hold(state_->mu);
  return standing_locked(account, reserved);
}

AccountShares::Standing AccountShares::standing_locked(const Account& account, bool reserved) const {
  Standing s;
  s.total = state_->total;
  s.unreserved = state_->unreserved;
  const auto it = state_->of.find(account);
  s.held = it == state_->of.end() ? 0 : it->second;
  // The first full bound in this order is the one reported: an account at its own share gets
  // TotalFull when the total is full too. The comparisons use >= because take can pass a bound:
  // with per_account 3 and 4 held, one release leaves 3, still AccountFull, and the next makes
  // room.
  if (limits_.total != 0 && s.total >= limits_.total) {
    s.verdict = Verdict::TotalFull;
  } else if (limits_.per_account != 0 && s.held >= limits_.per_account) {
    s.verdict = Verdict::AccountFull;
  } else if (!reserved && limits_.unreserved != 0 && s.unreserved >= limits_.unreserved) {
    s.verdict = Verdict::UnreservedFull;
  }
  return s;
}

AccountShares::Place AccountShares::place_locked(const Account& account, bool reserved) {
  Place p;
  p.state_ = state_;
  p.account_ = account;
  p.reserved_ = reserved;
  // Kept in the place so that release mirrors exactly what is raised below.
  p.for_account_ = limits_.per_account != 0;
  p.unreserved_ = !reserved && limits_.unreserved != 0;
  ++state_->total;
  if (p.for_account_) ++state_->of[account];
  if (p.unreserved_) ++state_->unreserved;
  return p;
}

AccountShares::Place AccountShares::try_take(const Account& account, bool reserved, Standing* standing) {
  const std::lock_guard hold(state_->mu);
  const Standing now = standing_locked(account, reserved);
  // Filled in for a refusal as well, so the caller can tell which bound was met.
  if (standing) *standing = now;
  if (now.verdict != Verdict::Admitted) return Place{};
  return place_locked(account, reserved);
}

AccountShares::Place AccountShares::take(const Account& account, bool reserved) {
  const std::lock_guard hold(state_->mu);
  return place_locked(account, reserved);
}

bool AccountShares::first_refusal(const Account& account) {
  const std::lock_guard hold(state_->mu);
  return state_->refusal_said.insert(account).second;
}

std::size_t AccountShares::total() const {
  const std::lock_guard hold(state_->mu);
  return state_->total;
}

std::size_t AccountShares::held(const Account& account) const {
  const std::lock_guard hold(state_->mu);
  const auto it = state_->of.find(account);
  return it == state_->of.end() ? 0 : it->second;
}

std::size_t AccountShares::unreserved() const {
  const std::lock_guard hold(state_->mu);
  return state_->unreserved;
}

}  // namespace talvenor::core

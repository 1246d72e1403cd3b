#pragma once

// Admission by local account, for a server whose peers are other accounts of
// this machine (the owner of the peer socket, from the kernel): one account
// holds at most `per_account` connections, the accounts without reserved room
// (all but root and the console session's user, as the caller decides) hold
// at most `unreserved` together, and all together at most `total`. So however
// many connections other accounts open, root and the console's user find room.
//
// Each admitted connection holds one Place, which gives every count it took
// back exactly once, when it is released or destroyed, on any thread: a count
// is only ever raised and lowered by its own place, never a difference that
// could wrap.
//
//   core::AccountShares shares({.total = 64, .per_account = 16, .unreserved = 32});
//   core::AccountShares::Standing at;
//   auto place = shares.try_take(uid, reserved, &at);
//   if (!place) refuse(at.verdict);   // else keep `place` for the connection's life

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

namespace talvenor::core {

class AccountShares {
 public:
  // nullopt: an account the kernel did not tell; all such peers count as one.
  using Account = std::optional<std::uint32_t>;
  struct Limits {
    std::size_t total = 0;        // all accounts together (0: no bound of its own)
    std::size_t per_account = 0;  // one account (0: none)
    std::size_t unreserved = 0;   // the accounts without reserved room together (0: none)
  };
  enum class Verdict { Admitted, TotalFull, AccountFull, UnreservedFull };
  // The counts one more connection of an account meets, and what it would get.
  struct Standing {
    Verdict verdict = Verdict::Admitted;
    std::size_t total = 0;
    std::size_t held = 0;  // the account's own
    std::size_t unreserved = 0;
  };

  struct State;
  // One connection's place in the counts; empty when none was taken.
  class Place {
   public:
    Place() = default;
    ~Place() { release(); }
    Place(Place&& other) noexcept;
    Place& operator=(Place&& other) noexcept;
    Place(const Place&) = delete;
    Place& operator=(const Place&) = delete;

    explicit operator bool() const noexcept { return state_ != nullptr; }
    const Account& account() const noexcept { return account_; }
    bool reserved() const noexcept { return reserved_; }
    // Counted against its account's share, and against the unreserved accounts'.
    bool counts_for_account() const noexcept { return state_ && for_account_; }
    bool counts_unreserved() const noexcept { return state_ && unreserved_; }
    // Gives the counts back now; once, any thread.
    void release() noexcept;

   private:
    friend class AccountShares;
    std::shared_ptr<State> state_;
    Account account_;
    bool reserved_ = false;
    bool for_account_ = false;
    bool unreserved_ = false;
  };

  explicit AccountShares(Limits limits);
  ~AccountShares();
  AccountShares(const AccountShares&) = delete;
  AccountShares& operator=(const AccountShares&) = delete;

  const Limits& limits() const noexcept { return limits_; }
  // Whether an account's share or the unreserved accounts' share is bounded.
  bool shares_bounded() const noexcept { return limits_.per_account != 0 || limits_.unreserved != 0; }

  // Where one more connection of `account` stands now.
  Standing standing(const Account& account, bool reserved) const;
  // A place when every bound has room for it, else an empty one; `standing`
  // gets what the counts stood at. The look and the take are one step: peers
  // racing for the last place get it once.
  Place try_take(const Account& account, bool reserved, Standing* standing = nullptr);
  // A place whatever the counts stand at: the caller made room already (one
  // of the account's own connections is on its way out).
  Place take(const Account& account, bool reserved);

  // True for an account's first refusal since its count last fell: a refused
  // peer may retry at will, and is said once.
  bool first_refusal(const Account& account);

  std::size_t total() const;
  std::size_t held(const Account& account) const;
  std::size_t unreserved() const;

 private:
  Standing standing_locked(const Account& account, bool reserved) const;
  Place place_locked(const Account& account, bool reserved);
  const Limits limits_;
  std::shared_ptr<State> state_;
};

}  // namespace talvenor::core

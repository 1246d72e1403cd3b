#include "platform/user_account_fake.h"

namespace talvenor::platform::user_account {

FakeUserAccount::FakeUserAccount(std::optional<std::string> principal, bool admin)
    : principal_(std::move(principal)), admin_(admin) {}

std::optional<std::string> FakeUserAccount::principal_name() {
  ++calls_;
  std::lock_guard lock(mu_);
  return principal_;
}

bool FakeUserAccount::is_admin() {
  ++calls_;
  std::lock_guard lock(mu_);
  return admin_;
}

void FakeUserAccount::set(std::optional<std::string> principal, bool admin) {
  std::lock_guard lock(mu_);
  principal_ = std::move(principal);
  admin_ = admin;
}

}  // namespace talvenor::platform::user_account

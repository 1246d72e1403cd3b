// An account for tests: answers what the test set and counts the questions.
#pragma once

#include <atomic>
#include <mutex>
#include <optional>
#include <string>

#include "platform/user_account.h"

namespace talvenor::platform::user_account {

class FakeUserAccount final : public UserAccount {
 public:
  FakeUserAccount(std::optional<std::string> principal, bool admin);
  std::optional<std::string> principal_name() override;
  bool is_admin() override;
  void set(std::optional<std::string> principal, bool admin);
  int calls() const { return calls_.load(); }

 private:
  std::mutex mu_;  // guards principal_, admin_
  std::optional<std::string> principal_;
  bool admin_;
  std::atomic<int> calls_{0};
};

}  // namespace talvenor::platform::user_account

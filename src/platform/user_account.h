// The signed-in account's identity as the platform adapters ask for it: its
// user principal name (Windows: GetUserNameExW with NameUserPrincipal) and
// whether it holds administrator rights (Windows: IsUserAnAdmin).
//
//   auto account = platform::user_account::system_user_account();
//   std::optional<std::string> upn = account->principal_name();   // none on Linux
#pragma once

#include <memory>
#include <optional>
#include <string>

namespace talvenor::platform::user_account {

class UserAccount {
 public:
  virtual ~UserAccount() = default;
  // The account's user principal name, none when it has none (or it cannot be read).
  virtual std::optional<std::string> principal_name() = 0;
  virtual bool is_admin() = 0;
};

// Linux: no directory account, so never a principal name; administrator
// means an effective uid of 0.
class SystemUserAccount final : public UserAccount {
 public:
  std::optional<std::string> principal_name() override;
  bool is_admin() override;
};

std::shared_ptr<UserAccount> system_user_account();

}  // namespace talvenor::platform::user_account

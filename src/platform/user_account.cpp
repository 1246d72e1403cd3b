#include "platform/user_account.h"

#include <unistd.h>

namespace talvenor::platform::user_account {

std::optional<std::string> SystemUserAccount::principal_name() { return std::nullopt; }

bool SystemUserAccount::is_admin() { return ::geteuid() == 0; }

std::shared_ptr<UserAccount> system_user_account() {
  static const std::shared_ptr<UserAccount> account = std::make_shared<SystemUserAccount>();
  return account;
}

}  // namespace talvenor::platform::user_account

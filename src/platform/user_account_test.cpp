#include "platform/user_account.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

namespace talvenor::platform::user_account {
namespace {

TEST(SystemUserAccount, LinuxHasNoPrincipalAndAdminFollowsTheEffectiveUid) {
  const std::shared_ptr<UserAccount> account = system_user_account();
  ASSERT_EQ(account, system_user_account());
  EXPECT_FALSE(account->principal_name().has_value());
  EXPECT_EQ(account->is_admin(), ::geteuid() == 0);
  if (::geteuid() != 0) GTEST_SKIP() << "dropping root needs root";
  // Root with its effective uid dropped is no administrator.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::seteuid(65534) != 0) ::_exit(2);
    ::_exit(SystemUserAccount().is_admin() ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace talvenor::platform::user_account

#include "platform/pipe_deny.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <vector>

#include "platform/pipe.h"
#include "tests/fixtures/connect_as.h"
#include "tests/fixtures/scratch.h"

namespace talvenor::platform::pipe {
namespace {

using namespace std::chrono_literals;

// The accounts set are refused at connect, every other account and the mode
// stay as they were, and an empty set takes the list away again.
TEST(PipeDenyTest, RefusesTheAccountsSetAndOnlyThem) {
  if (!talvenor::testing::can_connect_as_others()) GTEST_SKIP() << "needs root to connect as other uids";
  talvenor::testing::TempDir dir{"pipe-deny", talvenor::testing::socket_temp_root()};
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  const auto path = dir.path() / "p";
  auto listener = Listener::bind(path, parse_sddl("D:P(A;;GA;;;SY)(A;;GA;;;IU)"), [](uid_t) { return true; });
  struct stat before {};
  ASSERT_EQ(::lstat(path.c_str(), &before), 0);
  struct Row {
    std::vector<uid_t> denied;
    std::size_t of_65532;  // of two connects
    std::size_t of_65533;
  };
  const std::vector<Row> rows = {
      {{65532}, 0, 2}, {{65533, 65532}, 0, 0}, {{65533}, 2, 0}, {{}, 2, 2}, {{65532, 65532}, 0, 2},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(::testing::PrintToString(row.denied));
    int err = 0;
    ASSERT_TRUE(set_denied_accounts(path, row.denied, &err)) << err;
    EXPECT_EQ(talvenor::testing::connect_and_close_as(65532, path, 2), row.of_65532);
    EXPECT_EQ(talvenor::testing::connect_and_close_as(65533, path, 2), row.of_65533);
    struct stat now {};
    ASSERT_EQ(::lstat(path.c_str(), &now), 0);
    EXPECT_EQ(now.st_mode, before.st_mode);
    while (listener->accept_one().status != Listener::AcceptStatus::Pending) {
    }
  }
  // None left behind once the set is empty.
  ASSERT_TRUE(set_denied_accounts(path, {}));
  EXPECT_LT(::lgetxattr(path.c_str(), "system.posix_acl_access", nullptr, 0), 0);
  EXPECT_EQ(errno, ENODATA);
  int err = 0;
  EXPECT_FALSE(set_denied_accounts(dir.path() / "missing", {65532}, &err));
  EXPECT_EQ(err, ENOENT);
}

}  // namespace
}  // namespace talvenor::platform::pipe

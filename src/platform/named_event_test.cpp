#include "platform/named_event.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <fstream>
#include <future>
#include <thread>

#include "platform/hid.h"
#include "tests/fixtures/scoped_env.h"

namespace talvenor::platform {
namespace {

namespace fs = std::filesystem;
constexpr std::string_view kSddl = "D:P(A;;GA;;;SY)(A;;GA;;;BA)";

class NamedEventTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/talvenor-events-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    pipes_.emplace("TALVENOR_PIPE_DIR", (dir_ / "pipes").string());
    stop_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  }
  void TearDown() override {
    ::close(stop_);
    pipes_.reset();
    fs::remove_all(dir_);
  }
  fs::path dir_;
  std::optional<testing::ScopedEnv> pipes_;
  int stop_ = -1;
};

TEST_F(NamedEventTest, SignalsWakeTheRightEventAndCollapseIntoOne) {
  auto arm = NamedEvent::create("Global\\TalvenorCpDevArmFido", kSddl);
  auto click = NamedEvent::create("Global\\TalvenorCpDevClick_3", kSddl);
  EXPECT_EQ(arm->path(), dir_ / "pipes" / "TalvenorCpDevArmFido");
  struct stat st {};
  ASSERT_EQ(::stat(arm->path().c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  std::array<NamedEvent*, 2> both{arm.get(), click.get()};
  EXPECT_TRUE(signal_named_event("Global\\TalvenorCpDevClick_3"));
  EXPECT_TRUE(signal_named_event("TalvenorCpDevClick_3"));
  EXPECT_EQ(wait_named_events(both, stop_), 1);
  // Both signals were drained by the one wake: the next wait sees only the stop.
  const std::uint64_t one = 1;
  ASSERT_EQ(::write(stop_, &one, sizeof one), 8);
  EXPECT_EQ(wait_named_events(both, stop_), -1);
  std::uint64_t drain;
  ASSERT_EQ(::read(stop_, &drain, sizeof drain), 8);

  // A signal from another thread wakes a pending wait.
  auto woken = std::async(std::launch::async, [&] { return wait_named_events(both, stop_); });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(signal_named_event("Global\\TalvenorCpDevArmFido"));
  EXPECT_EQ(woken.get(), 0);
}

TEST_F(NamedEventTest, EventsThatDoNotExistCannotBeSignalled) {
  EXPECT_FALSE(signal_named_event("Global\\TalvenorNobody"));
  EXPECT_FALSE(signal_named_event("Global\\bad/name"));
  {
    auto e = NamedEvent::create("Global\\TalvenorGone", kSddl);
    EXPECT_TRUE(signal_named_event("Global\\TalvenorGone"));
  }
  // Its maker removed it on the way out.
  EXPECT_FALSE(fs::exists(dir_ / "pipes" / "TalvenorGone"));
  EXPECT_FALSE(signal_named_event("Global\\TalvenorGone"));
}

TEST_F(NamedEventTest, ForeignFilesAndBadNamesAreRefused) {
  fs::create_directories(dir_ / "pipes");
  std::ofstream(dir_ / "pipes" / "TalvenorPlainFile") << "x";
  EXPECT_THROW(NamedEvent::create("Global\\TalvenorPlainFile", kSddl), OsError);
  EXPECT_FALSE(signal_named_event("Global\\TalvenorPlainFile"));
  fs::create_symlink(dir_ / "elsewhere", dir_ / "pipes" / "TalvenorLink");
  EXPECT_THROW(NamedEvent::create("Global\\TalvenorLink", kSddl), OsError);
  EXPECT_THROW(NamedEvent::create("Global\\..\\x", kSddl), std::invalid_argument);
  EXPECT_THROW(NamedEvent::create("Global\\", kSddl), std::invalid_argument);
}

}  // namespace
}  // namespace talvenor::platform

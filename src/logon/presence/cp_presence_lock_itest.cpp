// The reader side of the presence lock against a real pcscd with the vpcd
// driver and a virtual card served on 127.0.0.1.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "core/logging_fake.h"
#include "logon/presence/cp_presence_lock.h"
#include "machine/console_session.h"
#include "tests/fixtures/logind_peer.h"
#include "tests/fixtures/pcsc_peer.h"
#include "platform/smartcard.h"

namespace talvenor::logon::cp_presence_lock {
namespace {

using talvenor::testing::PcscdPeer;
using talvenor::testing::VirtualCard;

struct Reasons {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::optional<std::string>> got;
  void add(const std::optional<std::string>& r) {
    {
      std::lock_guard lk(mu);
      got.push_back(r);
    }
    cv.notify_all();
  }
  bool wait(std::size_t n, std::chrono::seconds t = std::chrono::seconds(10)) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, t, [&] { return got.size() >= n; });
  }
  std::vector<std::optional<std::string>> all() {
    std::lock_guard lk(mu);
    return got;
  }
};

class PcscdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!PcscdPeer::available()) GTEST_SKIP() << "pcscd, vpcd or mount rights are missing";
    peer_ = std::make_unique<PcscdPeer>();
  }
  // The reader's name as pcscd lists it ("Talvenor Test Reader 00 00").
  std::string listed_name() {
    for (int i = 0; i < 200; ++i) {
      const std::optional<Baseline> r = talvenor_readers(platform::smartcard::system_smartcard());
      if (r && !r->empty()) return r->front().first;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return "";
  }
  std::unique_ptr<PcscdPeer> peer_;
};

TEST_F(PcscdTest, ReadersAreEmptyWhilePcscdIsDown) {
  EXPECT_EQ(talvenor_readers(platform::smartcard::system_smartcard()), Baseline{});
  EXPECT_EQ(served_reader_baseline(std::nullopt, platform::smartcard::system_smartcard()), Baseline{});
}

TEST_F(PcscdTest, CardPulledAndBackThenPcscdRestartedGivesOneRemovalThenWhole) {
  peer_->start();
  VirtualCard card(peer_->vpcd_port());
  ASSERT_TRUE(card.insert());
  const std::string name = listed_name();
  ASSERT_NE(name.find("Talvenor Test Reader"), std::string::npos);
  // The watcher below is told the card is in: wait until pcscd shows it so.
  for (int i = 0; i < 200 && !talvenor_readers(platform::smartcard::system_smartcard())->front().second; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(talvenor_readers(platform::smartcard::system_smartcard())->front().second);
  // vpcd's two slots are two maker readers off USB: without a bridge serial
  // none of them is the served one.
  core::logging::ScopedCapture cap("talvenor_durer.cp_presence_lock");
  EXPECT_EQ(served_reader_baseline(std::nullopt, platform::smartcard::system_smartcard()), Baseline{});
  EXPECT_TRUE(cap.contains("no reader identified as bridge None's among [('" + name + "', None), "));
  Reasons reasons;
  SCardReaderWatcher w([&](const auto& r) { reasons.add(r); }, Baseline{{name, true}});
  w.start();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  card.pull();
  ASSERT_TRUE(reasons.wait(1));
  ASSERT_TRUE(card.insert());
  ASSERT_TRUE(reasons.wait(2));
  peer_->stop();
  card.pull();
  ASSERT_TRUE(reasons.wait(3));
  peer_->start();
  ASSERT_TRUE(card.insert());
  ASSERT_TRUE(reasons.wait(4, std::chrono::seconds(15)));
  for (int i = 0; i < 50 && reasons.all().back().has_value(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  const auto t0 = std::chrono::steady_clock::now();
  w.stop();
  const auto took = std::chrono::steady_clock::now() - t0;
  // The wait is cancelled at once, not left to the 3 s a stuck watcher costs;
  // pcscd answers the cancel over its socket, slower on a loaded host.
  EXPECT_LT(took, std::chrono::milliseconds(1000));
  const std::string q = "'" + name + "'";
  std::vector<std::optional<std::string>> got = reasons.all();
  // After the restart the reader may show up a moment before the card does.
  if (got.size() == 5 && got[3] == "card removed from " + q) got.erase(got.begin() + 3);
  EXPECT_EQ(got, (std::vector<std::optional<std::string>>{"card removed from " + q, std::nullopt,
                                                          "reader " + q + " removed", std::nullopt}));
}

TEST(LogindLockerTest, ConsoleLockerConfirmsThroughLogindsLockState) {
  if (!talvenor::testing::LogindPeer::available()) GTEST_SKIP() << "dbus-daemon is not installed";
  using On = talvenor::testing::LogindPeer::OnLock;
  const struct {
    On on;
    std::uint32_t session;
    bool want;
    const char* line;  // a warning the attempt writes
  } cases[] = {
      {On::LockNow, 3, true, "console session 3 locked"},
      {On::LockLate, 3, true, "console session 3 locked"},
      {On::MoveConsole, 3, true, "console session 3 locked"},
      {On::Never, 3, false, "WTSDisconnectSession(3) failed: 50"},
      {On::Refuse, 3, false, "CreateProcessAsUser failed: 13"},
      {On::LockNow, 5, false, "WTSQueryUserToken(5) failed"},  // a greeter: nobody signed in
  };
  for (const auto& c : cases) {
    talvenor::testing::LogindPeer logind;
    logind.add_session("3", "alice", "user", "active", false, 1609459200000000ULL);
    logind.add_session("4", "bob", "user", "online", false, 1609459300000000ULL);
    logind.add_session("5", "gdm", "greeter", "active", false, 0);
    logind.set_active(std::to_string(c.session));
    logind.on_lock(c.on, std::chrono::milliseconds(300), "4");
    logind.serve();
    core::logging::ScopedCapture cap("talvenor_durer.cp_presence_lock");
    Locker locker = make_console_locker([] { return machine::console_state(); }, 0.8);
    EXPECT_EQ(locker(c.session), c.want) << static_cast<int>(c.on);
    EXPECT_TRUE(cap.contains(c.line)) << c.line;
    EXPECT_EQ(cap.contains("in-session lock not confirmed"), !c.want);
  }
}

}  // namespace
}  // namespace talvenor::logon::cp_presence_lock

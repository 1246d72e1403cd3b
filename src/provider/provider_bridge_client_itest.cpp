// The legacy bridge client against a python3 stand-in for the bridge service
// (tests/fixtures/talvenor_bridge.py) on a real socket.
#include "provider/provider_bridge_client.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/process.h"
#include "tests/fixtures/talvenor_bridge_peer.h"
#include "tests/fixtures/scratch.h"

namespace talvenor::provider {
namespace {

using namespace std::chrono_literals;
using testing::BridgePeer;

class BridgeClientPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!core::find_program("python3")) GTEST_SKIP() << "python3 is not installed";
    // The client's pipe log goes to the test's folder.
    std::filesystem::create_directory(dir_.path() / "programdata");
    ::setenv("PROGRAMDATA", (dir_.path() / "programdata").c_str(), 1);
    peer_ = std::make_unique<BridgePeer>(dir_.path(), TALVENOR_SOURCE_DIR "/tests/fixtures/talvenor_bridge.py");
  }
  void TearDown() override { ::unsetenv("PROGRAMDATA"); }
  std::string pipe_log() {
    std::ifstream in(dir_.path() / "programdata" / "TalvenorDurer" / "talvenor_pipe.log");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  ::talvenor::testing::TempDir dir_{"talvenor-bridge"};
  std::unique_ptr<BridgePeer> peer_;
};

TEST_F(BridgeClientPeer, StatusAndUserListsComeBackOrGiveEmptyResults) {
  ProviderBridgeClient c(peer_->socket(), ::geteuid());
  BridgeStatus status{};
  ASSERT_EQ(c.PollBadge(200, status), BadgePoll::Connected);
  EXPECT_TRUE(c.IsConnected());
  EXPECT_EQ(status[4], 1);    // second value
  EXPECT_EQ(status[8], 8);    // the rest passes through
  EXPECT_EQ(status[271], 15);  // 271 & 0xFF

  auto users = c.ListUsers();
  ASSERT_EQ(users.size(), 3u);
  EXPECT_EQ(users[0], (BridgeUser{u"S-1-5-21-1000-2000-3000-1001", u"vault.user1", 0x100}));

  const std::pair<const char*, std::size_t> cases[] = {
      {R"({"users": 7})", 7},
      {R"({"users": 0})", 0},
      {R"({"users": 2, "count": 1000000})", 2},
      {R"({"users": 2, "count": -1})", 0},
      {R"({"users": 3, "list": "cut"})", 2},
      {R"({"list": "wrong_type"})", 0},
      {R"({"list": "short"})", 0},
  };
  for (const auto& [state, want] : cases) {
    peer_->set_state(state);
    EXPECT_EQ(c.ListUsersTimeout(500).size(), want) << state;
  }
}

TEST_F(BridgeClientPeer, PollWithoutABadgeOrWithABadReplyClosesThePipe) {
  ProviderBridgeClient c(peer_->socket(), ::geteuid());
  const char* states[] = {R"({"connected": 0})", R"({"status": "short"})", R"({"status": "oversize"})"};
  for (const char* state : states) {
    peer_->set_state(state);
    BridgeStatus status{};
    EXPECT_EQ(c.PollBadge(200, status), BadgePoll::NotConnected) << state;
    EXPECT_FALSE(c.IsConnected()) << state;
  }
  // The next poll connects again.
  peer_->set_state("{}");
  BridgeStatus status{};
  EXPECT_EQ(c.PollBadge(200, status), BadgePoll::Connected);
}

// A reply to another request is skipped, as Authenticate skips them; an
// unsolicited reply (sequence 0) is taken.
TEST_F(BridgeClientPeer, TransactSkipsRepliesToOtherRequests) {
  ProviderBridgeClient c(peer_->socket(), ::geteuid());
  ASSERT_TRUE(c.Connect(500));
  for (const char* state : {R"({"status": "stale"})", R"({"status": "seq0"})"}) {
    peer_->set_state(state);
    BridgeStatus status{};
    ASSERT_TRUE(c.GetStatus(status)) << state;
    EXPECT_EQ(status[0], 1) << state;  // not the stale reply's zeros
  }
  peer_->set_state(R"({"status": "silent"})");
  BridgeStatus status{};
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(c.GetStatus(status));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 1900ms);
}

TEST_F(BridgeClientPeer, AuthenticateWalksProgressResultsAndErrors) {
  struct Case {
    const char* state;
    std::uint32_t timeout_ms;
    bool success;
    std::int32_t code;
    std::u16string message;
  };
  const Case cases[] = {
      {R"({"auth": "ok"})", 5000, true, 0, u""},
      {R"({"auth": "seq0"})", 5000, true, 0, u""},
      {R"({"auth": "short_result"})", 5000, false, 0, u""},
      {R"({"auth": "denied"})", 5000, false, 4, u"Authentication failed"},
      {R"({"auth": "error"})", 5000, false, 1234, u"PIV authentication failed"},
      {R"({"auth": "error_short"})", 5000, false, 9, u"Unknown error"},
      {R"({"auth": "oversize"})", 5000, false, 77, u"after the long one"},
      {R"({"auth": "silent"})", 300, false, 3, u"Authentication timed out"},
      {R"({"auth": "hangup"})", 5000, false, 1, u"Bridge Service not available"},
  };
  for (const Case& c : cases) {
    peer_->set_state(c.state);
    ProviderBridgeClient client(peer_->socket(), ::geteuid());
    std::vector<std::pair<std::int32_t, std::u16string>> progress;
    const auto start = std::chrono::steady_clock::now();
    const BridgeAuthResult r =
        client.Authenticate(u"S-1-5-21-1000-2000-3000-1001", BRIDGE_CREDENTIAL_NAME, c.timeout_ms,
                            [&](std::int32_t code, const std::u16string& text) { progress.emplace_back(code, text); });
    EXPECT_EQ(r.success, c.success) << c.state;
    EXPECT_EQ(r.code, c.code) << c.state;
    EXPECT_EQ(r.message, c.message) << c.state;
    EXPECT_LT(std::chrono::steady_clock::now() - start, 4s) << c.state;  // a dead pipe does not hold the wait
    if (c.success) {
      // Another request's result (another user's password) was passed over.
      EXPECT_EQ(r.domain, u"TALVENOR");
      EXPECT_EQ(r.user_name, u"alice");
      EXPECT_EQ(r.password.view(), u"Pa55-w\u00f6rd");
    } else {
      EXPECT_TRUE(r.password.empty()) << c.state;
    }
    if (c.code != 1 && c.code != 3) {
      // The 1027-byte progress message is ignored, the 1028-byte one arrives.
      ASSERT_EQ(progress.size(), 1u) << c.state;
      EXPECT_EQ(progress[0], (std::pair<std::int32_t, std::u16string>{2, u"Touch your badge"}));
    }
  }
  const auto requests = peer_->requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests.back().type, 16);
  EXPECT_EQ(requests.back().length, 768u);
}

// One exchange at a time: a poll during a sign-in skips instead of reading
// its reply, and Close waits for the sign-in to end.
TEST_F(BridgeClientPeer, PollAndCloseWaitForARunningAuthenticate) {
  peer_->set_state(R"({"auth": "ok", "delay_ms": 2000})");  // long enough that a late test thread still finds it busy
  ProviderBridgeClient c(peer_->socket(), ::geteuid());
  ASSERT_TRUE(c.Connect(500));
  BridgeAuthResult result;
  std::thread signer([&] { result = c.Authenticate(u"S-1-5-21-1", BRIDGE_CREDENTIAL_NAME, 5000); });
  ASSERT_TRUE(peer_->wait_for_request(16, 3s));
  BridgeStatus status{};
  EXPECT_EQ(c.PollBadge(200, status), BadgePoll::Busy);
  EXPECT_TRUE(c.IsConnected());
  c.Close();  // blocks until the sign-in has its result
  signer.join();
  EXPECT_TRUE(result.success);
  EXPECT_EQ(result.user_name, u"alice");
  EXPECT_FALSE(c.IsConnected());
  EXPECT_EQ(c.PollBadge(200, status), BadgePoll::Connected);
}

TEST_F(BridgeClientPeer, AServerOfAnotherAccountIsAFailedOpen) {
  ProviderBridgeClient c(peer_->socket(), ::geteuid() + 1);
  EXPECT_FALSE(c.Connect(500));
  EXPECT_FALSE(c.IsConnected());
  const BridgeAuthResult r = c.Authenticate(u"S-1-5-21-1", BRIDGE_CREDENTIAL_NAME, 1000);
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.message, u"Bridge Service not available");
  EXPECT_TRUE(peer_->requests().empty());  // nothing was sent to it
}

TEST_F(BridgeClientPeer, AMissingServiceIsLoggedFolded) {
  ProviderBridgeClient c(dir_.path() / "nobody-here", ::geteuid());
  EXPECT_FALSE(c.Connect(50));
  EXPECT_FALSE(c.Connect(50));
  EXPECT_TRUE(c.ListUsersTimeout(50).empty());
  std::string log = pipe_log();
  EXPECT_NE(log.find("] WaitNamedPipe FAILED err=2 to=50\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("FAILED", log.find("FAILED") + 1), std::string::npos) << log;  // repeats folded

  ProviderBridgeClient good(peer_->socket(), ::geteuid());
  // A new client's fold state is its own; the real one (g_provider_bridge) is the only writer.
  EXPECT_TRUE(good.Connect(500));
  log = pipe_log();
  EXPECT_NE(log.find("] WaitNamedPipe OK - connecting\n"), std::string::npos) << log;
}

}  // namespace
}  // namespace talvenor::provider

// Legacy discovery against the python3 stand-in for the old bridge service
// (tests/fixtures/talvenor_bridge.py), through the real bridge client.
#include "provider/legacy_discovery.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <thread>

#include "core/process.h"
#include "tests/fixtures/scratch.h"
#include "tests/fixtures/talvenor_bridge_peer.h"

namespace talvenor::provider {
namespace {

using namespace std::chrono_literals;

template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds timeout = 5s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

class LegacyDiscoveryPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!core::find_program("python3")) GTEST_SKIP() << "python3 is not installed";
    std::filesystem::create_directory(dir_.path() / "pd");
    ::setenv("PROGRAMDATA", (dir_.path() / "pd").c_str(), 1);
    peer_ = std::make_unique<::talvenor::testing::BridgePeer>(
        dir_.path(), TALVENOR_SOURCE_DIR "/tests/fixtures/talvenor_bridge.py");
    client_ = std::make_unique<ProviderBridgeClient>(peer_->socket(), ::geteuid());
  }
  void TearDown() override { ::unsetenv("PROGRAMDATA"); }

  LegacyDiscoveryDeps deps() {
    LegacyDiscoveryDeps d;
    d.query_service = [] { return LegacyServiceState::Installed; };
    d.poll_badge = [this](std::uint32_t t, BridgeStatus& s) { return client_->PollBadge(t, s); };
    d.list_users = [this] { return client_->ListUsers(); };
    d.hooks.provider_active = [this] { return active_.load(); };
    d.hooks.connect_status_callback = [this]() -> std::function<void()> { return [this] { ++callbacks_; }; };
    return d;
  }

  ::talvenor::testing::TempDir dir_{"talvenor-legacy-peer"};
  std::unique_ptr<::talvenor::testing::BridgePeer> peer_;
  std::unique_ptr<ProviderBridgeClient> client_;
  std::atomic<bool> active_{false};
  std::atomic<int> callbacks_{0};
};

TEST_F(LegacyDiscoveryPeer, ConnectedBadgeWithSevenUsersGivesFiveEntries) {
  peer_->set_state(R"({"connected": 0, "users": 7})");
  LegacyDiscovery d(deps());
  d.InitializeSmartCardDetection();
  active_ = true;
  ASSERT_TRUE(eventually([&] { return peer_->requests().size() >= 3; }));
  EXPECT_EQ(callbacks_, 0);
  EXPECT_FALSE(d.badge_connected());

  peer_->set_state(R"({"connected": 1, "second": 1, "users": 7})");
  ASSERT_TRUE(eventually([&] { return callbacks_ == 1; }));
  const auto table = d.credential_storage();
  ASSERT_EQ(table->count, 5u);
  EXPECT_EQ(table->entries[0].container_or_sid, u"S-1-5-21-1000-2000-3000-1001");
  EXPECT_EQ(table->entries[4].user_name, u"vault.user5");

  peer_->set_state(R"({"connected": 0})");
  ASSERT_TRUE(eventually([&] { return callbacks_ == 2; }));
  EXPECT_EQ(d.credential_storage()->count, 0u);
  d.CleanupSmartCardDetection();
}

// The poll thread runs on while a tile signs a vault user in: its passes
// skip while the sign-in holds the client, so the sign-in gets its own
// result and the badge stays connected.
TEST_F(LegacyDiscoveryPeer, PollRacingASignInNeitherTakesItsReplyNorDropsTheBadge) {
  peer_->set_state(R"({"connected": 1, "users": 2, "auth": "ok", "delay_ms": 2000})");
  LegacyDiscovery d(deps());
  d.InitializeSmartCardDetection();
  active_ = true;
  ASSERT_TRUE(eventually([&] { return callbacks_ == 1; }));
  BridgeAuthResult r;
  std::thread signer([&] {
    r = client_->Authenticate(d.credential_storage()->entries[0].container_or_sid, BRIDGE_CREDENTIAL_NAME, 5000);
  });
  ASSERT_TRUE(peer_->wait_for_request(16, 3s));
  // Polls come every 500 ms while connected: none reaches the service while
  // the sign-in waits for its result (two poll periods, well before the
  // reply, so a late test thread cannot look after it).
  std::this_thread::sleep_for(1000ms);
  EXPECT_EQ(peer_->requests().back().type, 16);
  signer.join();
  EXPECT_TRUE(r.success);
  EXPECT_EQ(r.user_name, u"alice");
  EXPECT_TRUE(d.badge_connected());
  EXPECT_EQ(callbacks_, 1);
  // Polling goes on after it.
  const std::size_t before = peer_->requests().size();
  ASSERT_TRUE(eventually([&] { return peer_->requests().size() > before; }));
  EXPECT_EQ(peer_->requests().back().type, 1);
  d.CleanupSmartCardDetection();
}

}  // namespace
}  // namespace talvenor::provider

// REFRESH_CARD through the real card-cache healer: the PIV card fixture in a
// reader of a real pcscd with vpcd, the bridge's identity bump through the
// connect executor over a scripted bridge transport.
#include <gtest/gtest.h>

#include "logon/pipe/bridge_connect_executor.h"
#include "logon/pipe/cp_bridge_server.h"
#include "logon/pipe/cp_bridge_server_fake.h"
#include "logon/pipe/cp_bridge_transport_fake.h"
#include "tests/fixtures/piv_card.h"
#include "tests/fixtures/scratch.h"

namespace talvenor::logon {
namespace {

TEST(CpCardRefreshPeers, ARealCardIsHealedOnceThenRateLimited) {
  if (!talvenor::testing::PcscdPeer::available()) GTEST_SKIP() << "pcscd, vpcd or mount rights are missing";
  auto peer = talvenor::testing::start_piv_reader();
  talvenor::testing::PivCard card(peer->vpcd_port());
  ASSERT_TRUE(card.insert());
  // The probe lists readers once and retries a card for 4 s: pcscd sees the card first.
  ASSERT_FALSE(talvenor::testing::wait_for_card_reader().empty());

  testing::TempDir dir("cp-card-refresh");
  auto transport = std::make_shared<FakeBridgeTransport>();
  transport->epoch = 40;
  CpBridgeServer::Options o;
  o.executor = std::make_shared<BridgeConnectExecutor>(transport);
  o.incident_dir = (dir.path() / "incidents").string();
  CpBridgeServer server(std::move(o));
  std::vector<PipePeer> peers;
  auto session = listed_session(server, peers, "conn#1");

  const auto refresh = [&]() -> Json {
    server.request_card_refresh(session, Json{{"hint_id", "h-1"}, {"cert_err", "0x80100069"}});
    while (auto f = peers[0].recv(15000)) {
      if (f->msg_type == MSG_CARD_REFRESH_RESULT) return f->json();
    }
    return nullptr;
  };
  const Json healed = refresh();
  EXPECT_EQ(healed["outcome"], "healed") << healed.dump();
  EXPECT_EQ(healed["ok"], true);
  EXPECT_EQ(healed["refreshed"], true);
  EXPECT_EQ(transport->epoch, 41);
  const Json again = refresh();
  EXPECT_EQ(again["outcome"], "rate_limited") << again.dump();
  EXPECT_EQ(again["ok"], false);
  EXPECT_EQ(transport->epoch, 41);
}

}  // namespace
}  // namespace talvenor::logon

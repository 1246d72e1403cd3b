// Badge arrivals end to end: the real management client, channel and tunnel paths
// to a virtual bridge whose relay-key operations are a simulated bridge in front of
// a software badge, and the console over TLS on a loopback port. A refused relay
// key sends the badge's late release receipt to the console once, and a 404 keeps
// that receipt from ever being sent again.

#include <gtest/gtest.h>

#include <mutex>

#include "badge/link/badgelink_durer.h"
#include "badge/link/badgelink_sessions_fake.h"
#include "core/logging_fake.h"
#include "platform/tls_context.h"
#include "tests/fixtures/beast_http_server.h"
#include "tests/fixtures/http_peers.h"

namespace talvenor::badge::badgelink_sessions {
namespace {

namespace bt = badgelink_transport;
namespace durer = badgelink_durer;
using namespace std::chrono_literals;
using talvenor::testing::BeastHttpServer;
using talvenor::testing::HttpExchange;
using talvenor::testing::HttpReply;
using talvenor::testing::TestPki;
using talvenor::testing::TlsServerFiles;

class ArrivalPeers : public ::testing::Test {
 protected:
  void SetUp() override {
    const TestPki& pki = TestPki::shared();
    server_ = std::make_unique<BeastHttpServer>(TlsServerFiles{pki.server_cert.string(), pki.server_key.string()});
    server_->set_handler([this](const HttpExchange&) {
      std::lock_guard lock(mu_);
      return HttpReply{status_, {{"Content-Type", "application/json"}}, "{}"};
    });
    tls_ = platform::tls::TlsContext::create_client();
    tls_->load_verify_locations({.cafile = pki.ca_cert.string()});
    StateOptions o = rig_.options();
    o.spawn = nullptr;  // arrivals on the module's own threads
    o.late_release = [this](const Bytes& key, const Bytes& frame) {
      durer::QdmPostDeps d;
      d.auth_token = [] { return std::optional<std::string>("tok-1"); };
      d.refresh = [](const std::optional<std::string>&, std::string_view) { return std::optional<std::string>(); };
      d.url = [this](std::string_view path) { return server_->base_url() + "/api" + std::string(path); };
      d.tls_context = tls_;
      d.proxy = "";
      return durer::ConsoleCalls([d](const std::string& path, const Json& body) {
               return durer::_qdm_post(path, body, d);
             }).late_release_to_qdm(key, frame);
    };
    st_ = std::make_unique<State>(std::move(o));
    // The bridge takes no relay key: every arrival ends in the plug-in's StateError.
    devices::VirtualRelayHandler h = talvenor::testing::sim_bridge_relay(rig_.sim);
    h.install = [](const std::string&) -> std::optional<std::uint8_t> { return bt::INSTALL_REFUSED; };
    rig_.fake.v2_bridge()->set_relay_handler(h);
  }
  void TearDown() override {
    st_->_spawner.shutdown(10s);
    server_->stop();
  }

  // One reading with the badge in the primary slot; waits for its arrival.
  void arrive(const std::string& receipt) {
    {
      std::lock_guard g(rig_.mu);
      rig_.receipt = receipt;
    }
    ConnectedBadges cur;
    cur.put(rig_.mac, "primary");
    st_->links_changed(rig_.transport, &cur);
    for (int i = 0; i < 1000 && st_->_spawner.running(); ++i) std::this_thread::sleep_for(5ms);
    ASSERT_EQ(st_->_spawner.running(), 0u);
    rig_.clock.advance(std::chrono::seconds(301));  // past the retry stamp
  }
  std::vector<HttpExchange> released() {
    std::vector<HttpExchange> out;
    for (const auto& r : server_->requests())
      if (r.target == "/api/badgelink/released") out.push_back(r);
    return out;
  }
  void status(int s) {
    std::lock_guard lock(mu_);
    status_ = s;
  }

  BadgeLinkBridgeRig rig_;
  std::unique_ptr<State> st_;
  std::unique_ptr<BeastHttpServer> server_;
  platform::tls::TlsContextPtr tls_;
  std::mutex mu_;  // guards status_
  int status_ = 200;
};

TEST_F(ArrivalPeers, ARefusedKeyForwardsTheLateReceiptOnceAndA404Never) {
  core::logging::ScopedCapture logs(LOGGER_NAME);
  const std::string first("\x01\x24\x10\x11", 4);
  arrive(first);
  EXPECT_TRUE(logs.contains("arrived - no secure relay (StateError: bridge could not confirm the relay key with the "
                            "badge); legacy relay"));
  EXPECT_TRUE(logs.contains("the reply to its release was lost; QDM has it now (late receipt)"));
  ASSERT_EQ(released().size(), 1u);
  const Json body = Json::parse(released()[0].body);
  EXPECT_EQ(body["mac"], "0504030201A0");
  EXPECT_EQ(body["frame"], "ASQQEQ==");
  EXPECT_EQ(st_->get(rig_.mac), nullptr);  // the session whose key was refused is gone

  arrive(first);  // the badge hands the same receipt out again: not sent twice
  EXPECT_EQ(released().size(), 1u);

  status(404);
  const std::string second("\x01\x24\x20", 3);
  arrive(second);
  EXPECT_EQ(released().size(), 2u);
  EXPECT_TRUE(logs.contains("QDM did not take the late release receipt (HttpError: "));
  status(200);
  arrive(second);  // refused with a 404: never again
  EXPECT_EQ(released().size(), 2u);
  arrive("");  // nothing pending
  EXPECT_EQ(released().size(), 2u);
}

}  // namespace
}  // namespace talvenor::badge::badgelink_sessions

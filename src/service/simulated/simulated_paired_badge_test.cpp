// A badge the scenario has paired with this PC before the start: the software
// badge remembers the agent's own pairing key, and the agent's ticket store
// holds the ticket it issued, so the agent's ticket session opens at once.
#include "service/simulated/simulated_machine_fake.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "badge/link/badgelink_pairing.h"
#include "badge/link/badgelink_transport.h"
#include "badgelink/agent/paired_plugin.h"
#include "badgelink/protocol/credential.h"
#include "badgelink/protocol/pairing.h"
#include "core/atomic_file.h"
#include "core/bytes.h"
#include "devices/protocol/fido_hid.h"
#include "devices/protocol/mgmt_hid.h"
#include "platform/hid_fake.h"
#include "service/simulated/simulated_badge_fake.h"
#include "tests/fixtures/scoped_env.h"
#include "tests/fixtures/scratch.h"

namespace talvenor::service::simulated {
namespace {

namespace bl = badgelink;
namespace pairing = badge::badgelink_pairing;
using Bytes = std::vector<std::uint8_t>;

// Each call asks the machine for a new listing, so a Json kept from an earlier call does not show
// later changes. A serial found in no top-level entry gives a null Json; badges behind a bridge
// are not searched, they sit in its slots.
Json device_of(Machine& m, const std::string& serial) {
  const Json list = m.command({{"cmd", "list"}});
  for (const Json& d : list["devices"])
    if (d["serial"] == serial) return d;
  return Json();
}

// Walks the listing until a descriptor's path matches and hands that device to the caller, who
// then owns it; nullptr once the listing runs out.
std::unique_ptr<devices::fido_hid::CtapHidDevice> debug_node(platform::hid::VirtualHidBus& bus, const std::string& path) {
  auto listing = devices::fido_hid::list_devices(bus, true, false);
  while (auto d = listing.next())
    if (d->descriptor().path == path) return d;
  return nullptr;
}

class SimulatedPairedBadge : public ::testing::Test {
 protected:
  // The agent's program data (its pairing key, ticket store and sealing key)
  // in the test's own folder.
  talvenor::testing::TempDir data_{"sim-paired"};
  // Built from data_'s path, so data_ has to stay declared before it. Each test makes its Machine
  // in the body, when this variable is already set.
  talvenor::testing::ScopedEnv programdata_{"PROGRAMDATA", data_.path().string()};
  talvenor::testing::ScopedEnv dpapi_{"TALVENOR_DPAPI_KEY", std::nullopt};
};

TEST_F(SimulatedPairedBadge, TheTicketIsInTheAgentsStoreAndOpensATicketSessionOverTheBridge) {
  const std::string mac = "C0:FF:EE:00:00:01";
  Machine m;
  // BG0003 carries no owner and serves as the control: it must end up with no pairing and no
  // ticket.
  m.load(Json::parse(R"({"bridges": [{"serial": "BR0001", "badges": [
      {"serial": "BG0001", "mac": "C0:FF:EE:00:00:01", "name": "Ada", "owner": "paired"},
      {"serial": "BG0003", "mac": "C0:FF:EE:00:00:03"}]}]})"));
  const Json bridge = device_of(m, "BR0001");
  ASSERT_EQ(bridge["slots"].size(), 2u) << bridge.dump();

  // The badge remembers this PC by the agent's own pairing key, for the days chosen.
  const pairing::MachineKey key = pairing::machine_key();
  const std::string kid = core::hex_encode(bl::credential::kid_of(key.public_point));
  const Json& ada = bridge["slots"][0];
  ASSERT_EQ(ada["pairings"].size(), 1u) << ada.dump();
  EXPECT_EQ(ada["pairings"][0]["kid"], kid);
  EXPECT_EQ(ada["pairings"][0]["name"], pairing::pc_name());
  // The scenario's "paired" asks for a pairing; it does not turn up as the badge's owner.
  EXPECT_EQ(ada["owner"], nullptr);
  EXPECT_TRUE(bridge["slots"][1]["pairings"].empty()) << "only the badge the scenario paired";

  // The agent's ticket store holds the ticket that badge issued.
  const std::optional<pairing::TicketPair> kept = pairing::ticket_for(badge::badgelink_transport::MacArg(mac));
  // Fatal on purpose, because kept is dereferenced further down.
  ASSERT_TRUE(kept) << core::read_file_if_exists(pairing::_tickets_path()).value_or("no ticket file");
  const Json stored = pairing::_load();
  ASSERT_EQ(stored.size(), 1u) << stored.dump();
  EXPECT_EQ(stored.begin().value()["mac"], mac);
  // Decoded from the ticket itself, so the store's entry and the badge's pairing are both compared
  // with what the ticket says.
  const std::uint64_t not_after = bl::pairing::Ticket::decode(kept->first).not_after;
  EXPECT_EQ(stored.begin().value()["not_after"], not_after);
  const auto now = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  // The ticket was issued a little before now was read: a gap of 3 seconds makes the difference
  // -3, well inside the 120 allowed.
  EXPECT_NEAR(static_cast<double>(not_after), static_cast<double>(now + PAIRED_DAYS * 86400), 120.0);
  EXPECT_EQ(ada["pairings"][0]["not_after"], static_cast<std::int64_t>(not_after));

  // The agent's ticket plug-in opens a session with the badge through the bridge.
  auto node = debug_node(*m.bus(), bridge["path"].get<std::string>());
  ASSERT_TRUE(node);
  auto client = std::make_shared<devices::MgmtHidClient>(*m.bus(), *node);
  // Held in an optional so that it can be ended before the client is closed. The lambda below
  // captures it by reference and must not run after the reset.
  auto session = std::make_optional(client->session());
  // Carries one frame to the badge as a tunnel sub-call. The outer result and the inner one can
  // fail separately; either failure, a missing inner result or an empty payload becomes nullopt,
  // so the plug-in sees a single form of "no reply".
  const bl::durer_plugin::BadgeTransport over_tunnel = [&](const Bytes& frame) -> std::optional<Bytes> {
    const devices::TunnelCallResult r = (*session)->tunnel_sub_call(
        devices::ROUTE_SLOT_PRIMARY, badge::badgelink_transport::TUNNEL_OP_BADGELINK, std::string(frame.begin(), frame.end()));
    if (!r.outer.ok() || !r.inner || !r.inner->ok() || r.inner->payload.empty()) return std::nullopt;
    return Bytes(r.inner->payload.begin(), r.inner->payload.end());
  };
  const auto plugin = pairing::_paired_plugin(kept->first, kept->second);
  const auto ticket_session = plugin->open_session(over_tunnel);
  ASSERT_TRUE(ticket_session);
  // Listed anew, since the bridge copy above dates from before the session.
  EXPECT_EQ(device_of(m, "BR0001")["slots"][0]["last_refusal"], nullptr);
  session.reset();
  client->close();
}

// One badge comes with the load and one with a later plug command; the second ticket must be added
// without replacing the first.
TEST_F(SimulatedPairedBadge, APairedBadgePluggedWhileTheAgentRunsJoinsTheStoreBesideTheOthers) {
  Machine m;
  m.load(Json::parse(R"({"usb_badges": [{"serial": "BG0002", "mac": "C0:FF:EE:00:01:00", "owner": "paired"}]})"));
  const Json plugged = m.command(Json::parse(R"({"cmd": "plug", "device": {"kind": "bridge", "serial": "BR0002",
      "badges": [{"serial": "BG0004", "mac": "C0:FF:EE:00:00:04", "owner": "paired"}]}})"));
  ASSERT_TRUE(plugged.value("ok", false)) << plugged.dump();
  // Read straight after the plug's answer with no wait, so the ticket has to be stored by the time
  // the command returns.
  const Json stored = pairing::_load();
  ASSERT_EQ(stored.size(), 2u) << stored.dump();
  // The count alone would not tell whose tickets they are, so each is looked up by its address.
  EXPECT_TRUE(pairing::ticket_for(badge::badgelink_transport::MacArg(std::string("C0:FF:EE:00:01:00"))));
  EXPECT_TRUE(pairing::ticket_for(badge::badgelink_transport::MacArg(std::string("C0:FF:EE:00:00:04"))));
  // A badge on USB is a device of its own in the listing, with its pairings directly on it and not
  // under a bridge's slots.
  EXPECT_EQ(device_of(m, "BG0002")["pairings"].size(), 1u) << device_of(m, "BG0002").dump();
}

}  // namespace
}  // namespace talvenor::service::simulated

// The software badges of the simulated machine: a badge link peer (the
// software badge) behind a bridge slot or a USB node, with the bridge end of
// its relay key, its owner's state and the owner's actions on its screen.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "badgelink/protocol/wire.h"
#include "devices/protocol/mgmt_hid_virtual.h"

namespace talvenor::badgelink {
class InMemoryKeyStore;
}
namespace talvenor::badgelink::soft_badge {
class SoftBadge;
}
namespace talvenor::badgelink::sim_bridge {
class Bridge;
}
namespace talvenor::badgelink::applets {
class SimulatedNotifier;
}
namespace talvenor::testing {
class BadgeLinkOrg;
}

namespace talvenor::service::simulated {

using Json = nlohmann::ordered_json;

// What a scenario says of one badge.
struct BadgeSetup {
  std::string serial;
  std::string mac;  // six bytes, most significant first (as the address is written)
  std::string name;
  std::string firmware;
  // "org" (claimed by the test organisation), "paired" (paired with this PC
  // before the start) or "" (nobody)
  std::string owner;
  bool retired = false;
  bool release_receipt = false;  // released by a signed command whose reply was lost
};

// A badge's lasting keys follow from its serial, so a road knows its owner key
// id (16 hexadecimal digits) before the machine starts: the console names a
// retired badge by it.
std::string badge_key_seed(const std::string& serial);
std::string badge_owner_kid(const std::string& serial);

// The test organisation the machine's badges are claimed for: the keys the
// console stub speaks with.
std::shared_ptr<testing::BadgeLinkOrg> machine_org();

// How long a badge paired before the start keeps this PC.
inline constexpr std::int64_t PAIRED_DAYS = 30;

class SimBadge : public std::enable_shared_from_this<SimBadge> {
 public:
  // Claims, pairs and releases as its setup asks; throws what the software
  // badge raises. A badge paired before the start is paired with the agent's
  // own pairing key, and its ticket is in the agent's ticket store.
  SimBadge(BadgeSetup setup, std::shared_ptr<testing::BadgeLinkOrg> org);
  ~SimBadge();
  SimBadge(const SimBadge&) = delete;
  SimBadge& operator=(const SimBadge&) = delete;

  const BadgeSetup& setup() const { return setup_; }
  // The address least significant byte first (as a bridge's advertisement ring
  // carries it); slot records carry it as it is written.
  std::string mac_le() const;
  // Frames and receipt polls of the badge link tunnel, one at a time.
  devices::BadgeLinkAnswer on_tunnel(std::uint8_t op, const std::string& payload);
  // The bridge end of the relay key: a simulated bridge in front of this badge.
  // This and the slot badge hold the badge weakly: once it is gone they answer
  // nothing.
  devices::VirtualRelayHandler relay_handler();
  // The virtual badge a bridge slot holds, answering through on_tunnel.
  std::shared_ptr<devices::VirtualBadge> make_slot_badge(const std::string& device_info);
  // Its state for the control socket's list.
  Json describe();
  // One of the owner's actions ({"do": "enter_code", ...}); the answer.
  Json act(const Json& request);

 private:
  void claim(std::uint64_t now);
  void pair_with_this_pc();
  std::optional<badgelink::wire::Bytes> frame(const badgelink::wire::Bytes& in);

  BadgeSetup setup_;
  std::shared_ptr<testing::BadgeLinkOrg> org_;
  std::mutex mu_;  // one caller at a time on the software badge, the bridge and the notifier
  std::shared_ptr<badgelink::InMemoryKeyStore> store_;
  std::shared_ptr<badgelink::applets::SimulatedNotifier> notifier_;
  std::unique_ptr<badgelink::soft_badge::SoftBadge> badge_;
  std::shared_ptr<badgelink::sim_bridge::Bridge> relay_;
  std::string last_refusal_;
  std::optional<badgelink::wire::Bytes> confirm_receipt_;
};

}  // namespace talvenor::service::simulated

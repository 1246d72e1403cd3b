// build_server's inputs over fakes, for tests that assemble the logon side
// without a bridge service or a console: one bridge, an empty device tree,
// a scripted transport, a temporary name cache and presence store, and
// nothing locked or watched. The store and broker getters are the caller's.
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>

#include "core/clock_fake.h"
#include "logon/pipe/cp_bridge_server_build.h"
#include "logon/pipe/cp_bridge_transport_fake.h"

namespace talvenor::logon {

struct FakeLogonSide {
  // A device tree with nothing on it that counts its walks.
  struct Tree final : platform::DeviceTree {
    std::atomic<int> walks{0};
    std::vector<platform::DeviceNode> nodes() override;
    int reenumerate(std::string_view) override { return 0; }
    platform::RestartOutcome restart(std::string_view) override { return {}; }
    std::optional<std::string> path_to_instance_id(std::string_view) override { return std::nullopt; }
  };

  // `dir`: where the pipe ("run/TalvenorDurerCP"), names and presence files go.
  explicit FakeLogonSide(std::filesystem::path dir);

  // Inputs over the members below; `transport` is what make_transport gives
  // (the scripted one when null). add_event and get_mqtt do nothing.
  LogonBuildInputs inputs(std::shared_ptr<BridgeTransport> transport = nullptr);
  std::filesystem::path pipe() const { return dir / "run" / "TalvenorDurerCP"; }
  // The roster settings with every badge shown at once.
  static cp_hint_roster::RosterConfig enabled();

  std::filesystem::path dir;
  core::FakeClock clock;  // the caches' clock
  Tree tree;
  std::shared_ptr<FakeBridgeTransport> transport = std::make_shared<FakeBridgeTransport>();
  std::atomic<int> bridge_reads{0};
  std::atomic<int> usb_walks{0};
};

}  // namespace talvenor::logon

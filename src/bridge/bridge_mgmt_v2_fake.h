// Test rigs of the bridge management channel: a virtual bridge (with its badges) as a
// node of the virtual HID bus, the listed device objects that key the client cache,
// clients on that node, and a client whose close hangs until released.
//
//   VirtualBridgeRig rig;
//   rig.bridge->attach_badge(badge, 1);
//   MgmtChannel ch({.backend = &rig.bus()});
//   auto routes = ch.list_routes(*rig.device());
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "bridge/bridge_mgmt_v2.h"
#include "devices/protocol/hid_debug.h"
#include "devices/protocol/mgmt_hid_virtual.h"
#include "platform/hid_fake.h"

namespace talvenor::bridge {

class VirtualBridgeRig {
 public:
  // A bus of its own, or a shared one (several bridges on one bus); on hidraw node
  // `number`, or the next free one (a bridge coming back on its old node).
  explicit VirtualBridgeRig(std::shared_ptr<platform::hid::VirtualHidBus> bus = nullptr,
                            devices::VirtualBridgeOptions options = {}, int number = -1);
  ~VirtualBridgeRig();

  platform::hid::VirtualHidBus& bus() const { return *bus_; }
  const std::shared_ptr<platform::hid::VirtualHidBus>& shared_bus() const { return bus_; }
  const std::string& path() const { return path_; }
  const std::shared_ptr<platform::hid::VirtualHidDevice>& node() const { return node_; }

  // The bridge's debug interface as a listing finds it, with its own connection.
  std::shared_ptr<devices::DebugHidDevice> device() const;
  // A device object that carries `path` in its descriptor (a key only; its
  // connection is on this rig's node).
  std::shared_ptr<devices::DebugHidDevice> device_with_path(std::string path) const;
  // A management client on this rig's node.
  MgmtClientPtr open_client_on() const;
  MgmtClientPtr open_client_on(const std::string&) const { return open_client_on(); }
  // Requests with `op` written to the node so far (first reports of each request).
  std::size_t requests_of(std::uint8_t op) const;
  // Payload of each such request's first report, in order.
  std::vector<std::string> request_payloads(std::uint8_t op) const;
  // Marks `client` failed as a vanished device does (one write fails with ENODEV).
  void fail(devices::MgmtHidClient& client) const;

  std::shared_ptr<devices::VirtualBridge> bridge;

 private:
  std::shared_ptr<platform::hid::VirtualHidBus> bus_;
  std::shared_ptr<platform::hid::VirtualHidDevice> node_;
  std::string path_;
};

// Clients whose close() blocks in their connections' close until release().
class HangingCloseGate {
 public:
  HangingCloseGate();
  ~HangingCloseGate();
  MgmtClientPtr client();
  void release();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// The debug interface at `path` of a bus, listed and opened as the registry holds it.
std::shared_ptr<devices::DebugHidDevice> listed_device(platform::hid::VirtualHidBus& bus,
                                                      const std::string& path);

// Polls `cond` for up to `timeout` of real time.
bool eventually(const std::function<bool()>& cond,
                std::chrono::milliseconds timeout = std::chrono::seconds(5));

}  // namespace talvenor::bridge

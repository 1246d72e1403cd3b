// Software reboot of a bridge over its debug HID interface: a clean reboot,
// a forced crash reset as fallback, then a wait until the bridge is listed
// again. A safety gate is asked before anything is opened and again right
// before the first send, so a reboot never cuts into a firmware push or a
// FIDO ceremony.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/clock.h"
#include "devices/protocol/hid_debug.h"
#include "devices/protocol/mgmt_hid.h"
#include "platform/hid.h"

namespace talvenor::bridge {

inline constexpr std::uint8_t SUBCMD_REBOOT = devices::SUBCMD_REBOOT;
inline constexpr std::uint8_t SUBCMD_CRASH_REAL = devices::SUBCMD_CRASH_REAL;
// Bound of one sub-command's exchange on a connection opened here.
inline constexpr std::chrono::milliseconds RESET_SEND_TIMEOUT{8000};
inline constexpr std::string_view BRIDGE_RECOVER_LOGGER = "talvenor_durer.bridge_recover";

// (ok, reason); ok with an empty reason when nothing stands in the way.
using GateVerdict = std::pair<bool, std::string>;
using SafetyGate = std::function<GateVerdict()>;
using RebootLog = std::function<void(const std::string&)>;
using DeviceList = std::vector<std::shared_ptr<devices::DebugHidDevice>>;

struct RebootOptions {
  // The bridge's open connection, kept and never closed here; null: enumerate and open one.
  devices::DebugConnection* conn = nullptr;
  SafetyGate safety_gate;  // empty: no gate
  double wait_reenum_sec = 30.0;
  double poll_sec = 2.0;
  double settle_sec = 2.0;
  RebootLog log;  // empty: info lines on the module logger
  // Path of the bridge to reboot; none: the first one listed. With a target,
  // success needs that path, or another path of the same bridge, listed again.
  std::optional<std::string> target_path;
  // Key of the physical bridge behind a path (none when unknown); empty: paths only.
  std::function<std::optional<std::string>(std::string_view path)> bridge_key;
  // Enumeration of the bridges' debug interfaces; empty: list_devices over `backend`.
  std::function<DeviceList()> list_devices;
  platform::hid::HidBackend* backend = nullptr;
  // Connection factory; empty: a DebugConnection over the device whose big CBOR
  // exchanges end at `send_timeout`. Every send takes the bridge's machine-wide mutex
  // within the connection's mutex time-out.
  std::function<std::unique_ptr<devices::DebugConnection>(std::shared_ptr<devices::DebugHidDevice>)> debug_conn;
  std::chrono::milliseconds send_timeout = RESET_SEND_TIMEOUT;
  const core::Clock* clock = nullptr;  // monotonic deadline; null: the system clock
  core::Sleeper* sleeper = nullptr;    // every pause; null: the system sleeper
};

// True when, after the reset ladder, the bridge is listed again within the
// wait; false in every refused or failed case, a step that could not take
// the bridge's mutex (nothing sent, "... not issued") among them. Errors of
// the gate's result, the log callback or a missing backend propagate.
bool reboot_bridge(const RebootOptions& options);
// The name callers import.
bool crash_reboot_bridge(const RebootOptions& options);

// Gate over the bridge service's exclusive period, a running badge firmware
// push and a FIDO-ceremony query; any may be empty (an empty push query is a
// failed lookup, logged). A check that fails with an error counts as passed.
SafetyGate make_durer_safety_gate(std::function<bool()> exclusive_active = {},
                                  std::function<bool()> fido_in_progress = {},
                                  std::function<bool()> is_push_active = {});

struct VerifyAdvOptions {
  double secs = 5.0;           // listening time
  double route_timeout = 5.0;  // bound of the route query
  RebootLog log;               // empty: info lines on the module logger
  // The management client; empty: the first debug interface on `backend`.
  std::function<std::unique_ptr<devices::MgmtHidClient>()> open_client;
  platform::hid::HidBackend* backend = nullptr;
  core::Sleeper* sleeper = nullptr;  // null: the system sleeper
};

// Post-reboot check: (advertisement summaries read within `secs`, routes).
// Errors of opening the client, the route query and the subscription propagate;
// the client is closed in every case.
std::pair<std::size_t, std::size_t> verify_adv_flowing(const VerifyAdvOptions& options);

}  // namespace talvenor::bridge

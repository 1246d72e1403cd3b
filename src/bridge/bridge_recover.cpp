#include "bridge/bridge_recover.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <stdexcept>
#include <string_view>
#include <typeinfo>

#include "core/logging.h"
#include "core/stacktrace.h"
#include "devices/protocol/fido_hid_diag.h"
#include "platform/hid.h"

namespace talvenor::bridge {
namespace {

core::logging::Logger& logger() { return core::logging::get_logger(BRIDGE_RECOVER_LOGGER); }

void default_log(const std::string& line) { logger().info("bridge_recover: %s", line); }

// The error's kind without namespaces ("TimeoutError").
std::string kind_of(const std::exception& e) {
  std::string name = core::demangle(typeid(e).name());
  auto colon = name.rfind("::");
  return colon == std::string::npos ? name : name.substr(colon + 2);
}

std::string repr_of(const std::exception& e) { return kind_of(e) + "('" + e.what() + "')"; }

std::string whole_seconds(double seconds) {
  return std::to_string(static_cast<long long>(std::llround(seconds)));
}

void close_quiet(const std::shared_ptr<devices::DebugHidDevice>& device) noexcept {
  if (!device) return;
  try {
    device->close();
  } catch (...) {
  }
}

void close_all(const DeviceList& devices) noexcept {
  for (const auto& device : devices) close_quiet(device);
}

GateVerdict gate_clear(const SafetyGate& gate) {
  if (!gate) return {true, {}};
  try {
    return gate();
  } catch (const std::exception&) {
    logger().log_exception(core::logging::DEBUG, "bridge_recover: safety_gate raised");
    return {false, "safety gate raised"};
  }
}

// Every sub-command goes under the bridge's machine-wide mutex: without it, another
// module's replies on the node's shared channel are read as ours. The connection's
// own time-outs bound the wait for the mutex and the exchange.
std::string send_subcmd(devices::DebugConnection& conn, int subcmd) { return conn.safe_big_cbor_call(subcmd); }

// A send that gave up waiting for the bridge's machine-wide mutex: nothing
// reached the bridge (the mutex's own words, "Timeout waiting for mutex: <name>"
// or "... fallback mutex: <name>", tell it from a time-out of the exchange).
bool mutex_not_taken(const std::exception& e) {
  const std::string_view what = e.what();
  return dynamic_cast<const platform::TimeoutError*>(&e) != nullptr && what.starts_with("Timeout waiting for ") &&
         what.find("mutex: ") != std::string_view::npos;
}

// The reset ladder; false when a step could not be sent at all, so no reset was issued.
bool issue_reset(devices::DebugConnection& conn, const RebootLog& log) {
  try {
    (void)send_subcmd(conn, SUBCMD_REBOOT);
    log("clean REBOOT returned without a reset; falling back to CRASH_REAL");
  } catch (const devices::HidDebugProtocolError& e) {
    log(std::string("clean REBOOT not supported by bridge fw (") + e.what() + "); using CRASH_REAL");
  } catch (const std::exception& e) {
    if (mutex_not_taken(e)) {
      log("clean REBOOT not issued (" + repr_of(e) + "): nothing was sent; the bridge is not rebooted");
      return false;
    }
    log("clean REBOOT issued (device reset: " + kind_of(e) + ")");
    return true;
  }
  try {
    (void)send_subcmd(conn, SUBCMD_CRASH_REAL);
    log("CRASH_REAL returned without a disconnect (unexpected) — polling for re-enumeration anyway");
  } catch (const std::exception& e) {
    if (mutex_not_taken(e)) {
      log("CRASH_REAL not issued (" + repr_of(e) + "): nothing was sent; the bridge is not rebooted");
      return false;
    }
    log("CRASH_REAL issued (device reset: " + kind_of(e) + ")");
  }
  return true;
}

// Whether a poll lists the bridge being waited for: any bridge without a
// target, else the target path or a path with the target's bridge key.
bool lists_bridge(const DeviceList& devices, const RebootOptions& options,
                  const std::optional<std::string>& target_key) {
  if (!options.target_path) return !devices.empty();
  for (const auto& device : devices) {
    if (!device) continue;
    const std::string& path = device->descriptor().path;
    if (path == *options.target_path) return true;
    if (target_key && options.bridge_key) {
      try {
        if (options.bridge_key(path) == target_key) return true;
      } catch (const std::exception&) {
      }
    }
  }
  return false;
}

}  // namespace

bool reboot_bridge(const RebootOptions& options) {
  const RebootLog log = options.log ? options.log : RebootLog(default_log);
  const core::Clock& clock = options.clock ? *options.clock : core::system_clock();
  core::Sleeper& sleeper = options.sleeper ? *options.sleeper : core::system_sleeper();
  auto pause = [&](double seconds) {
    sleeper.sleep_for(std::chrono::duration<double>(std::max(0.0, seconds)));
  };

  auto verdict = gate_clear(options.safety_gate);
  if (!verdict.first) {
    log("crash-reboot suppressed — " + verdict.second);
    return false;
  }

  std::function<DeviceList()> list = options.list_devices;
  if (!list) {
    if (!options.backend) throw std::invalid_argument("reboot_bridge: no enumeration and no HID backend");
    list = [backend = options.backend] {
      DeviceList out;
      auto listing = devices::list_devices(*backend);
      try {
        while (auto device = listing.next()) out.emplace_back(std::move(device));
      } catch (...) {
        close_all(out);
        throw;
      }
      return out;
    };
  }
  auto factory = options.debug_conn;
  if (!factory) {
    factory = [timeout = options.send_timeout](std::shared_ptr<devices::DebugHidDevice> device) {
      devices::DebugConnectionOptions o;
      o.big_cbor_timeout = timeout;
      return std::make_unique<devices::DebugConnection>(std::move(device), o);
    };
  }

  // The target's bridge key, read while it is still listed.
  std::optional<std::string> target_key;
  if (options.target_path && options.bridge_key) {
    try {
      target_key = options.bridge_key(*options.target_path);
    } catch (const std::exception&) {
    }
  }

  const bool owns_conn = options.conn == nullptr;
  std::unique_ptr<devices::DebugConnection> owned;
  devices::DebugConnection* conn = options.conn;
  std::shared_ptr<devices::DebugHidDevice> owned_device;
  if (owns_conn) {
    DeviceList found;
    try {
      found = list();
    } catch (const std::exception& e) {
      log("could not enumerate bridge to reboot: " + repr_of(e));
      return false;
    }
    auto chosen = found.begin();
    if (options.target_path) {
      chosen = std::find_if(found.begin(), found.end(), [&](const auto& d) {
        return d && d->descriptor().path == *options.target_path;
      });
    }
    if (chosen == found.end() || !*chosen) {
      close_all(found);
      log("no bridge debug-HID present — cannot software-reboot");
      return false;
    }
    owned_device = *chosen;
    for (auto& device : found) {
      if (device != owned_device) close_quiet(device);
    }
    found.clear();
    try {
      owned = factory(owned_device);
      if (!owned) throw std::runtime_error("no connection");
    } catch (const std::exception& e) {
      log("could not open bridge debug-HID to reboot: " + repr_of(e));
      close_quiet(owned_device);
      return false;
    }
    conn = owned.get();
  }
  // Any exchange on the owned connection has returned by the time this runs.
  auto close_owned = [&]() noexcept {
    if (!owns_conn || !conn) return;
    close_quiet(conn->hid_device());
    close_quiet(owned_device);
  };

  verdict = gate_clear(options.safety_gate);
  if (!verdict.first) {
    close_owned();
    log("crash-reboot aborted before send — " + verdict.second);
    return false;
  }

  bool issued = false;
  try {
    log("rebooting bridge (clean REBOOT, fallback CRASH_REAL -> NVIC_SystemReset)");
    issued = issue_reset(*conn, log);
  } catch (...) {
    close_owned();
    throw;
  }
  close_owned();
  if (!issued) return false;  // a bridge still listed has not come back from anything

  const double wait = std::max(0.0, options.wait_reenum_sec);
  const auto deadline = clock.monotonic() + core::to_clock_duration(std::chrono::duration<double>(wait));
  while (clock.monotonic() < deadline) {
    pause(options.poll_sec);
    DeviceList found;
    try {
      found = list();
    } catch (const std::exception&) {
      continue;
    }
    if (!lists_bridge(found, options, target_key)) {
      close_all(found);
      continue;
    }
    try {
      const double left =
          std::max(0.0, std::chrono::duration<double>(deadline - clock.monotonic()).count());
      log("bridge re-enumerated after ~" + whole_seconds(options.wait_reenum_sec - left) + "s");
      if (options.settle_sec > 0) pause(options.settle_sec);
    } catch (...) {
      close_all(found);
      throw;
    }
    close_all(found);
    return true;
  }
  log("bridge did NOT re-enumerate within " + whole_seconds(options.wait_reenum_sec) + "s");
  return false;
}

std::pair<std::size_t, std::size_t> verify_adv_flowing(const VerifyAdvOptions& options) {
  const RebootLog log = options.log ? options.log : RebootLog(default_log);
  core::Sleeper& sleeper = options.sleeper ? *options.sleeper : core::system_sleeper();
  std::unique_ptr<devices::MgmtHidClient> client;
  if (options.open_client) {
    client = options.open_client();
  } else {
    if (!options.backend) throw std::invalid_argument("verify_adv_flowing: no client and no HID backend");
    client = devices::MgmtHidClient::open(*options.backend);
  }
  if (!client) throw std::runtime_error("verify_adv_flowing: no management client");
  struct Closer {
    devices::MgmtHidClient& c;
    ~Closer() { c.close(); }  // never raises
  } closer{*client};
  devices::RouteCacheOptions route_options;
  route_options.timeout = options.route_timeout;
  const auto routes = client->cached_routes(route_options);
  const std::size_t route_count = routes ? routes->size() : 0;
  auto subscription = client->subscribe_adv();
  sleeper.sleep_for(std::chrono::duration<double>(std::max(0.0, options.secs)));
  const std::size_t count = subscription->read().size();
  log("post-reboot: " + std::to_string(route_count) + " route(s), ADV in " + whole_seconds(options.secs) +
      "s = " + std::to_string(count));
  return {count, route_count};
}

bool crash_reboot_bridge(const RebootOptions& options) { return reboot_bridge(options); }

SafetyGate make_durer_safety_gate(std::function<bool()> exclusive_active,
                                  std::function<bool()> fido_in_progress, std::function<bool()> is_push_active) {
  return [exclusive_active = std::move(exclusive_active), fido_in_progress = std::move(fido_in_progress),
          is_push_active = std::move(is_push_active)]() -> GateVerdict {
    if (exclusive_active) {
      try {
        if (exclusive_active()) return {false, "bridge-exclusive op (fw push) active"};
      } catch (const std::exception&) {
        logger().log_exception(core::logging::DEBUG, "bridge_recover gate: exclusive_active check failed");
      }
    }
    if (!is_push_active) {
      logger().debug("bridge_recover gate: is_push_active check failed");
    } else {
      try {
        if (is_push_active()) return {false, "badge fw-push active"};
      } catch (const std::exception&) {
        logger().log_exception(core::logging::DEBUG, "bridge_recover gate: is_push_active check failed");
      }
    }
    if (fido_in_progress) {
      try {
        if (fido_in_progress()) return {false, "WebAuthN/FIDO ceremony in progress"};
      } catch (const std::exception&) {
        logger().log_exception(core::logging::DEBUG, "bridge_recover gate: fido_in_progress check failed");
      }
    }
    return {true, {}};
  };
}

}  // namespace talvenor::bridge

// Reading and writing a bridge's settings over either management channel, the
// per-connection feature cache, and the console printouts.
#include <chrono>
#include <map>
#include <mutex>
#include <stdexcept>
#include <typeinfo>
#include <utility>
#include <vector>

#include "bridge/bridge_mgmt_v2.h"
#include "bridge/bridge_settings.h"
#include "core/bytes.h"
#include "core/json.h"
#include "core/logging.h"
#include "core/pytext.h"
#include "core/stacktrace.h"
#include "devices/protocol/hid_debug.h"
#include "platform/hid.h"
#include "platform/std_streams.h"

namespace talvenor::bridge {

using Json = nlohmann::ordered_json;
namespace pytext = core::pytext;

namespace {

core::logging::Logger& log() {
  static core::logging::Logger& logger = core::logging::get_logger("talvenor_durer.bridge_settings");
  return logger;
}

constexpr const char* NO_BRIDGE = "No bridge devices found";
constexpr const char* STALE_ERROR = "Stale HID response after retries";

// The error as kind and message: TimeoutError('exchange timed out').
std::string repr_of(const std::exception& e) {
  // typeid gives the dynamic type, so a std::runtime_error caught as std::exception is still named
  // as such. Cutting after the last "::" drops the namespaces: std::runtime_error with text x
  // becomes runtime_error('x').
  std::string kind = core::demangle(typeid(e).name());
  if (const auto colon = kind.rfind("::"); colon != std::string::npos) kind.erase(0, colon + 2);
  return kind + "(" + pytext::repr(pytext::PyValue(std::string(e.what()))) + ")";
}

std::string dict_text(const BridgeSettings& s) { return pytext::repr(pytext::PyValue(s.to_dict())); }

// The feature bits learned per connection, for as long as it lives. Keyed by
// the connection's ownership, so a new connection at a dead one's address is
// a new key.
struct FeatureCache {
  std::mutex mu;  // guards bits
  // The weak keys do not keep a connection alive. owner_less orders them by control block, which
  // stays the same after expiry, so the map's order holds while dead entries wait to be erased.
  std::map<std::weak_ptr<devices::DebugConnection>, std::int64_t, std::owner_less<>> bits;
};

FeatureCache& feature_cache() {
  static FeatureCache cache;
  return cache;
}

platform::hid::HidBackend& backend_of(const BridgeSettingsIo& io) {
  if (io.backend) return *io.backend;
  return platform::hid::process_backend();
}

MgmtChannel& channel_of(const BridgeSettingsIo& io) { return io.channel ? *io.channel : mgmt_channel(); }

core::Sleeper& sleeper_of(const BridgeSettingsIo& io) { return io.sleeper ? *io.sleeper : core::system_sleeper(); }

void print_line(const BridgeSettingsIo& io, const std::string& line) {
  if (io.print) {
    io.print(line);
  } else {
    platform::print_stdout(line);
  }
}

// Runs from destructors, where an exception escaping during unwinding would end the process. A
// null device is normal: CallConnection holds none when the caller brought the connection.
void close_quiet(const std::shared_ptr<devices::DebugHidDevice>& device) noexcept {
  if (!device) return;
  try {
    device->close();
  } catch (...) {
    // a device that will not close is released with its last holder
  }
}

// The connection of one call: the caller's, or one opened on the first bridge
// listed and closed when the call ends.
class CallConnection {
 public:
  // With a given connection owned_ stays null, so the destructor closes nothing and the caller's
  // device stays open. When no bridge is listed conn_ stays null too, and callers must test get()
  // before using it.
  CallConnection(BridgeConnectionPtr given, const BridgeSettingsIo& io) : conn_(std::move(given)) {
    if (conn_) return;
    devices::fido_hid_diag::DeviceListing listing = devices::list_devices(backend_of(io));
    std::unique_ptr<devices::DebugHidDevice> first = listing.next();
    if (!first) return;
    owned_ = std::move(first);
    conn_ = std::make_shared<devices::DebugConnection>(owned_);
    log().info("Connected to bridge device: %s", conn_->to_string());
  }
  ~CallConnection() { close_quiet(owned_); }
  CallConnection(const CallConnection&) = delete;
  CallConnection& operator=(const CallConnection&) = delete;

  const BridgeConnectionPtr& get() const { return conn_; }

 private:
  std::shared_ptr<devices::DebugHidDevice> owned_;
  BridgeConnectionPtr conn_;
};

// The reference is good only while hold lives, so callers declare hold in the scope of the
// management call that uses the device.
const devices::DebugHidDevice& hid_device_of(const BridgeConnectionPtr& conn, std::shared_ptr<devices::DebugHidDevice>& hold) {
  hold = conn->hid_device();
  if (!hold) throw std::runtime_error("connection has no HID device");
  return *hold;
}

// Takes the first reply whose leading byte, the FIDO switch, is 0 or 1. A reply starting with 0x02
// is dropped and asked for again after a pause, up to SETTINGS_READ_MAX_RETRIES attempts; the last
// stale reply is followed by a pause as well. Exceptions from the connection pass through to
// get_bridge_settings.
BridgeSettingsRead read_v1(const BridgeConnectionPtr& conn, const BridgeSettingsIo& io) {
  std::optional<std::pair<bool, std::string>> accepted;
  for (int attempt = 1; attempt <= SETTINGS_READ_MAX_RETRIES; ++attempt) {
    std::pair<bool, std::string> reply = conn->get_settings_v2();
    const std::string& payload = reply.second;
    // An empty reply has no first byte to judge. It is accepted and decodes to the default record.
    if (!payload.empty()) {
      const auto first = static_cast<std::uint8_t>(payload[0]);
      if (first != 0 && first != 1) {
        log().warning(
            "get_settings() attempt %d/%d: got stale data (first byte 0x%02x, expected 0x00 or 0x01). Retrying...",
            attempt, SETTINGS_READ_MAX_RETRIES, static_cast<int>(first));
        sleeper_of(io).sleep_for(std::chrono::duration<double>(STALE_SETTINGS_PAUSE_SEC));
        continue;
      }
    }
    accepted = std::move(reply);
    break;
  }
  if (!accepted) {
    log().error("get_settings() returned stale data after %d retries", SETTINGS_READ_MAX_RETRIES);
    return {std::nullopt, STALE_ERROR};
  }
  const auto& [aux_supported, payload] = *accepted;
  log().debug("Raw settings bytes: %s (aux_supported=%s)", core::hex_encode(payload),
              aux_supported ? "True" : "False");
  // The connection's flag alone does not select the auxiliary layout: from_bytes also wants a
  // sixth byte, so five bytes with the flag set still give a record with aux_supported false.
  BridgeSettings settings = BridgeSettings::from_bytes(payload, aux_supported);
  log().info("Decoded settings: %s", dict_text(settings));
  return {std::move(settings), {}};
}

}  // namespace

// The record code reports through this hook rather than logging itself, so a program built without
// this logger can supply its own body, as the fuzz target does.
void detail::log_additional_settings_error(const std::string& error) {
  log().error("Error converting additional settings to bytes: %s", error);
}

// A failed read becomes a map with the single key "error", which the map forms of
// set_bridge_settings and print_bridge_settings look for. The gone flag is not carried over.
Json BridgeSettingsRead::to_dict() const {
  if (settings) return settings->to_dict();
  return Json{{"error", error}};
}

// Looks up the cache, probes on a miss and stores the answer. The lock is not held during the
// probe, so a slow bridge does not hold up other connections; two threads may then both probe one
// connection, and the later store stands. A failed probe is stored as 0 and not tried again on
// that connection.
std::int64_t _api_features_for(const BridgeConnectionPtr& connection) {
  FeatureCache& cache = feature_cache();
  {
    std::lock_guard g(cache.mu);
    if (auto it = cache.bits.find(connection); it != cache.bits.end()) return it->second;
  }
  std::int64_t features = 0;
  try {
    // Thrown into the handler just below, so a null connection is logged like a failed probe and
    // gives 0. It is not stored.
    if (!connection) throw std::invalid_argument("no connection");
    features = api_features_from_info(connection->get_ctap_info());
  } catch (...) {
    log().log_exception(core::logging::DEBUG, "bridge_settings: api_features probe failed");
    features = 0;
  }
  if (connection) {
    std::lock_guard g(cache.mu);
    // Dead connections are swept whenever a new one is stored, which keeps the map from growing
    // with every reconnect.
    std::erase_if(cache.bits, [](const auto& entry) { return entry.first.expired(); });
    cache.bits[connection] = features;
  }
  return features;
}

bool _v2_eligible(const BridgeConnectionPtr& connection, const BridgeSettingsIo& io) {
  if (!connection) throw std::invalid_argument("no bridge connection");
  MgmtChannel& channel = channel_of(io);
  // Asked before the feature bits, so a bridge gets no probe when the library could not use the
  // answer.
  if (!channel.is_v2_lib_available()) return false;
  return channel.supports_v2(_api_features_for(connection));
}

// Reports std::exception failures in the result instead of throwing. A failed version 2 exchange
// is only a warning and the same connection is read again over version 1; what that read throws
// decides between an error and a bridge that has left.
BridgeSettingsRead get_bridge_settings(BridgeConnectionPtr connection, const BridgeSettingsIo& io) {
  try {
    CallConnection call(std::move(connection), io);
    const BridgeConnectionPtr& conn = call.get();
    if (!conn) {
      log().warning("%s", NO_BRIDGE);
      return {std::nullopt, NO_BRIDGE};
    }
    if (_v2_eligible(conn, io)) {
      try {
        std::shared_ptr<devices::DebugHidDevice> hold;
        const std::string payload = channel_of(io).get_settings_bytes(hid_device_of(conn, hold));
        log().debug("Raw settings bytes (v2): %s", core::hex_encode(payload));
        // This channel gives no auxiliary flag, so the length decides: 5 bytes are the plain
        // layout, 6 or more have the auxiliary switch at offset 5.
        BridgeSettings settings = BridgeSettings::from_bytes(payload, payload.size() >= 6);
        log().info("Decoded settings (v2): %s", dict_text(settings));
        return {std::move(settings), {}};
      } catch (const std::exception& e) {
        log().warning("v2 get_settings failed: %s; falling back to v1", repr_of(e));
      }
    }
    return read_v1(conn, io);
  } catch (const std::exception& e) {
    // A bridge pulled while its settings were read: its going, not a fault.
    if (devices::is_hid_dead_error(e)) {
      log().info("Bridge left while its settings were read: %s", std::string(e.what()));
      // The third field marks the bridge as gone, so a caller can tell a departure from a fault
      // without parsing the text.
      return {std::nullopt, e.what(), true};
    }
    log().error("Error getting bridge settings: %s", std::string(e.what()));
    return {std::nullopt, e.what()};
  }
}

// True means that a write went out without an exception and that a read afterwards decoded. The
// values read back are logged, not compared, so a bridge that kept its old values still gives
// true.
bool set_bridge_settings(const BridgeSettings& settings, BridgeConnectionPtr connection, const BridgeSettingsIo& io) {
  try {
    CallConnection call(std::move(connection), io);
    const BridgeConnectionPtr& conn = call.get();
    if (!conn) {
      log().warning("%s", NO_BRIDGE);
      return false;
    }
    const bool aux = core::json::truthy(settings.aux_supported);
    const std::size_t canonical = aux ? CANONICAL_SETTINGS_LEN + 1 : CANONICAL_SETTINGS_LEN;
    // Encoding comes before any exchange: a threshold that cannot be written throws here and the
    // bridge is left untouched.
    std::string payload = settings.to_bytes();
    // A record read over version 1 carries the report's zero padding as additional settings, and
    // to_bytes writes it out again. With the auxiliary switch, 62 such bytes are cut to 6.
    if (payload.size() > canonical) {
      log().debug("Trimming settings write payload %dB -> %dB (dropping read-back padding)",
                  static_cast<std::int64_t>(payload.size()), static_cast<std::int64_t>(canonical));
      payload.resize(canonical);
    }
    log().debug("Setting bridge settings: %s", core::hex_encode(payload));

    bool written = false;
    if (_v2_eligible(conn, io)) {
      try {
        std::shared_ptr<devices::DebugHidDevice> hold;
        channel_of(io).set_settings_bytes(hid_device_of(conn, hold), payload);
        log().info("Successfully set bridge settings via v2: %s", settings.str());
        written = true;
      } catch (const std::exception& e) {
        log().warning("v2 set_settings failed: %s; falling back to v1", repr_of(e));
      }
    }
    if (!written) {
      // The second argument names the layout the payload was encoded in, 2 with the auxiliary byte
      // and 1 without. It follows the record, not what the bridge supports.
      conn->set_settings(payload, aux ? 2 : 1);  // the reply is not examined
      log().info("Successfully set bridge settings: %s", settings.str());
    }

    // Passing conn on keeps the check on the same connection and its cached feature bits. The
    // inner call does not close it, because to that call it is a caller's connection.
    const BridgeSettingsRead back = get_bridge_settings(conn, io);
    if (!back.ok()) {
      log().error("Error verifying settings: %s", back.error);
      return false;
    }
    log().info("Verified settings: %s", back.settings->str());
    return true;
  } catch (const std::exception& e) {
    log().error("Error setting bridge settings: %s", std::string(e.what()));
    return false;
  }
}

bool set_bridge_settings(const Json& settings, BridgeConnectionPtr connection, const BridgeSettingsIo& io) {
  if (!settings.is_object()) {
    log().error("Error setting bridge settings: %s", "settings must be a map, not " + pytext::repr(pytext::PyValue(settings)));
    return false;
  }
  // A failed read turned into a map and handed back is refused here, before a connection is opened
  // or used.
  if (const Json* error = core::json::member(settings, "error")) {
    log().error("Cannot set settings: %s", pytext::str(pytext::PyValue(*error)));
    return false;
  }
  return set_bridge_settings(BridgeSettings::from_dict(settings), std::move(connection), io);
}

void print_bridge_settings(const BridgeSettings& settings, const BridgeSettingsIo& io) {
  print_line(io, "");
  print_line(io, "=== Bridge Settings ===");
  // The text form goes out in one call although it has several lines, so io.print gets five calls
  // for each record.
  print_line(io, settings.str());
  print_line(io, "======================");
  print_line(io, "");
}

void print_bridge_settings(const Json& settings, const BridgeSettingsIo& io) {
  if (const Json* error = core::json::member(settings, "error")) {
    print_line(io, "Error: " + pytext::str(pytext::PyValue(*error)));
    return;
  }
  print_bridge_settings(BridgeSettings::from_dict(settings), io);
}

void print_bridge_settings(const BridgeSettingsRead& settings, const BridgeSettingsIo& io) {
  if (settings.ok()) {
    print_bridge_settings(*settings.settings, io);
  } else {
    print_line(io, "Error: " + settings.error);
  }
}

// Opens every listed bridge before printing, because the "1/2" headings need the total. A bridge
// that cannot be read prints an error line and the loop goes on to the next.
void get_and_print_all_bridge_settings(const BridgeSettingsIo& io) {
  std::vector<std::shared_ptr<devices::DebugHidDevice>> devices;
  // Declared after the vector, so it is destroyed first and still finds the devices to close, also
  // when listing or printing throws.
  struct CloseAll {
    std::vector<std::shared_ptr<devices::DebugHidDevice>>& list;
    ~CloseAll() {
      for (const auto& d : list) close_quiet(d);
    }
  } close_all{devices};
  devices::fido_hid_diag::DeviceListing listing = devices::list_devices(backend_of(io));
  while (std::unique_ptr<devices::DebugHidDevice> device = listing.next()) devices.push_back(std::move(device));
  if (devices.empty()) {
    print_line(io, NO_BRIDGE);
    return;
  }
  for (std::size_t i = 0; i < devices.size(); ++i) {
    print_line(io, "");
    print_line(io, "Device " + std::to_string(i + 1) + "/" + std::to_string(devices.size()));
    auto conn = std::make_shared<devices::DebugConnection>(devices[i]);
    print_bridge_settings(get_bridge_settings(conn, io), io);
  }
}

}  // namespace talvenor::bridge

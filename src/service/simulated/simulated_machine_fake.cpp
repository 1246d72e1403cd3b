#include "service/simulated/simulated_machine_fake.h"
#include "service/simulated/simulated_badge_fake.h"
#include "service/simulated/simulated_firmware_fake.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <utility>

#include "core/cbor.h"
#include "core/http_client.h"
#include "devices/protocol/crash.h"
#include "devices/simulated/hid_debug_fake.h"
#include "devices/protocol/mgmt_hid_virtual.h"
#include "devices/protocol/read_ble_adv.h"
#include "platform/hid_fake.h"
#include "platform/process_layers.h"
#include "platform/serial_ports_fake.h"
#include "platform/signals.h"
#include "platform/std_streams.h"
#include "platform/tls_context.h"
#include "settings/qdm_gate.h"
#include "badge/link/badgelink_transport.h"
#include "bridge/bridge_mgmt_v2.h"
#include "devices/api_features.h"
#include "tests/fixtures/ctap2_authenticator.h"
#include "tests/fixtures/key_storage_device.h"
#include "tests/fixtures/usb_badge_node.h"
#include "update/release_catalog.h"

namespace talvenor::service::simulated {

namespace fs = std::filesystem;
namespace cbor = core::cbor;
namespace hid = platform::hid;

namespace {

// Longest control line taken; a longer one is answered an error and skipped.
constexpr std::size_t MAX_LINE = 64 * 1024;
constexpr std::size_t MAX_PEERS = 16;
// Advertisements a bridge's debug ring takes: hours of one badge in range.
constexpr std::size_t MAX_DEBUG_RING = 65536;

constexpr std::uint16_t NORDIC_VID = 0x1915;
constexpr std::uint16_t BRIDGE_PID = 0x520B;

// ---------------------------------------------------------------- form checks

std::string where_of(const std::string& where, const std::string& key) { return where.empty() ? key : where + "." + key; }

void only_keys(const Json& form, const std::set<std::string>& allowed, const std::string& where) {
  if (!form.is_object()) throw ScenarioError(where + ": expected an object");
  std::vector<std::string> unknown;
  for (auto it = form.begin(); it != form.end(); ++it) {
    if (!allowed.count(it.key())) unknown.push_back(it.key());
  }
  if (unknown.empty()) return;
  std::string names;
  for (const auto& u : unknown) names += (names.empty() ? "'" : ", '") + u + "'";
  throw ScenarioError(where + ": unknown key" + (unknown.size() > 1 ? "s " : " ") + names);
}

std::string text_field(const Json& form, const std::string& key, const std::string& where, bool required = true,
                       const std::string& fallback = {}) {
  if (!form.contains(key)) {
    if (required) throw ScenarioError(where + ": missing '" + key + "'");
    return fallback;
  }
  const Json& v = form[key];
  if (!v.is_string() || v.get<std::string>().empty() || v.get<std::string>().size() > 64) {
    throw ScenarioError(where_of(where, key) + ": expected a text of 1 to 64 characters");
  }
  return v.get<std::string>();
}

// "C0:FF:EE:00:00:01" -> six bytes, most significant first.
std::string parse_mac(const std::string& text, const std::string& where) {
  std::string out;
  std::istringstream in(text);
  std::string part;
  while (std::getline(in, part, ':')) {
    if (part.size() != 2 || !std::isxdigit(static_cast<unsigned char>(part[0])) ||
        !std::isxdigit(static_cast<unsigned char>(part[1]))) {
      out.clear();
      break;
    }
    out.push_back(static_cast<char>(std::stoi(part, nullptr, 16)));
  }
  if (out.size() != 6) throw ScenarioError(where + ": 'mac' must read like C0:FF:EE:00:00:01");
  return out;
}

std::string mac_text(const std::string& mac) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : mac) {
    if (!out.empty()) out += ':';
    out += hex[c >> 4];
    out += hex[c & 15];
  }
  return out;
}

std::string hex_of(const std::string& bytes) {
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += hex[c >> 4];
    out += hex[c & 15];
  }
  return out;
}

// A record given as hex digits (at most 4096 bytes).
std::string hex_field(const Json& form, const std::string& key, const std::string& where) {
  if (!form.contains(key)) return {};
  const Json& v = form[key];
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  const std::string text = v.is_string() ? v.get<std::string>() : std::string("?");
  std::string out;
  bool ok = v.is_string() && text.size() % 2 == 0 && text.size() <= 8192;
  for (std::size_t i = 0; ok && i < text.size(); i += 2) {
    const int hi = nibble(text[i]), lo = nibble(text[i + 1]);
    ok = hi >= 0 && lo >= 0;
    out.push_back(static_cast<char>(hi * 16 + lo));
  }
  if (!ok) throw ScenarioError(where_of(where, key) + ": expected hex digits (at most 4096 bytes)");
  return out;
}

// The device information map: its identifier (key 1), firmware version (key
// 2) and, where the scenario gives them, hardware (key 4) and bootloader
// (key 10) versions.
cbor::Map info_entries(const std::string& serial, const std::string& firmware, std::optional<int> hw = std::nullopt,
                       std::optional<int> bl = std::nullopt) {
  cbor::Map m{{cbor::Value(1), cbor::Value(serial)}};
  if (!firmware.empty()) m.emplace_back(cbor::Value(2), cbor::Value(firmware));
  if (hw) m.emplace_back(cbor::Value(4), cbor::Value(static_cast<std::int64_t>(*hw)));
  if (bl) m.emplace_back(cbor::Value(10), cbor::Value(static_cast<std::int64_t>(*bl)));
  return m;
}

std::string info_map(const std::string& serial, const std::string& firmware) {
  return cbor::encode(cbor::Value(info_entries(serial, firmware)));
}

// A bridge's: its firmware has the crash-report feature (API version 1, feature
// bit 0x01 under keys 13 and 14), and a generation 2 bridge the management
// channel (0x200 under key 14) too, so hosts take the paths a real one takes;
// key 12, whether a crash record waits, is the bridge's own answer at each read.
std::string bridge_info_map(const std::string& serial, const std::string& firmware, std::optional<int> hw,
                            std::optional<int> bl, int generation) {
  cbor::Map m = info_entries(serial, firmware, hw, bl);
  std::int64_t features = devices::API_FEATURE_CRASH_REPORT;
  if (generation == 2) features |= bridge::API_FEATURE_MGMT_HID_V2;
  m.emplace_back(cbor::Value(13), cbor::Value(1));
  m.emplace_back(cbor::Value(14), cbor::Value(features));
  return cbor::encode(cbor::Value(std::move(m)));
}

std::optional<int> small_int_field(const Json& form, const std::string& key, const std::string& where) {
  if (!form.contains(key)) return std::nullopt;
  const Json& v = form[key];
  if (!v.is_number_integer() || v.get<std::int64_t>() < 0 || v.get<std::int64_t>() > 255) {
    throw ScenarioError(where_of(where, key) + ": expected a whole number from 0 to 255");
  }
  return v.get<int>();
}

bool flag_field(const Json& form, const std::string& key, const std::string& where) {
  if (!form.contains(key)) return false;
  if (!form[key].is_boolean()) throw ScenarioError(where_of(where, key) + ": expected true or false");
  return form[key].get<bool>();
}

// A badge's owner and state, the part of its form a software badge carries out.
void check_badge_state(const Json& form, BadgeSetup& b, const std::string& where) {
  if (form.contains("owner")) {
    const Json& o = form["owner"];
    if (o.is_null()) {
      b.owner.clear();
    } else if (o.is_string() && o.get<std::string>() == "org") {
      b.owner = "org";
    } else if (o.is_string() && o.get<std::string>() == "paired") {
      b.owner = "paired";
    } else {
      throw ScenarioError(where + ".owner: expected \"org\", \"paired\" or null");
    }
  }
  b.retired = flag_field(form, "retired", where);
  b.release_receipt = flag_field(form, "release_receipt", where);
  if (b.retired && b.owner != "org") throw ScenarioError(where + ".retired: only a badge the organisation claimed is retired");
  if (b.release_receipt && b.owner != "org") {
    throw ScenarioError(where + ".release_receipt: only a badge the organisation claimed was released by it");
  }
}

using BadgeForm = BadgeSetup;

BadgeForm check_badge(const Json& form, const std::string& where) {
  only_keys(form, {"serial", "mac", "name", "firmware", "owner", "retired", "release_receipt"}, where);
  BadgeForm b;
  b.serial = text_field(form, "serial", where);
  b.mac = parse_mac(text_field(form, "mac", where), where);
  b.name = text_field(form, "name", where, false, b.serial);
  b.firmware = text_field(form, "firmware", where, false);
  check_badge_state(form, b, where);
  return b;
}

enum class Kind { bridge, usb_badge, fido_key, key_storage };

const char* kind_name(Kind k) {
  switch (k) {
    case Kind::bridge: return "bridge";
    case Kind::usb_badge: return "usb_badge";
    case Kind::fido_key: return "fido_key";
    case Kind::key_storage: return "key_storage";
  }
  return "?";
}

std::optional<Kind> kind_of(const std::string& text) {
  for (Kind k : {Kind::bridge, Kind::usb_badge, Kind::fido_key, Kind::key_storage}) {
    if (text == kind_name(k)) return k;
  }
  return std::nullopt;
}

struct DeviceForm {
  Kind kind = Kind::bridge;
  std::string serial;
  int generation = 2;
  std::vector<BadgeForm> badges;
  BadgeSetup usb;  // a USB badge's
  std::vector<std::pair<std::string, std::string>> credentials;  // a FIDO key's (rp, user)
  std::string pin;  // a FIDO key's client PIN; empty: none set
  std::string firmware;
  std::string crash_record;  // a bridge's or key-storage device's
  std::string settings;      // a bridge's settings record (layout 1)
  std::optional<int> hw_version, bl_version;  // a bridge's
};

// A device form; `with_kind`: the control socket's form, which names its kind.
DeviceForm check_device(const Json& form, Kind kind, const std::string& where) {
  DeviceForm d;
  d.kind = kind;
  switch (kind) {
    case Kind::bridge: {
      only_keys(form, {"kind", "serial", "generation", "badges", "firmware", "crash_record", "settings", "hw_version",
                       "bl_version"},
                where);
      d.firmware = text_field(form, "firmware", where, false);
      d.hw_version = small_int_field(form, "hw_version", where);
      d.bl_version = small_int_field(form, "bl_version", where);
      d.crash_record = hex_field(form, "crash_record", where);
      d.settings = hex_field(form, "settings", where);
      if (form.contains("generation")) {
        const Json& g = form["generation"];
        if (!g.is_number_integer() || (g.get<int>() != 1 && g.get<int>() != 2)) {
          throw ScenarioError(where + ".generation: expected 1 or 2");
        }
        d.generation = g.get<int>();
      }
      if (form.contains("badges")) {
        const Json& list = form["badges"];
        if (!list.is_array() || list.size() > 7) throw ScenarioError(where + ".badges: expected a list of at most 7");
        if (d.generation == 1 && !list.empty()) {
          throw ScenarioError(where + ".badges: a generation 1 bridge holds no badges here");
        }
        for (std::size_t i = 0; i < list.size(); ++i) {
          d.badges.push_back(check_badge(list[i], where + ".badges[" + std::to_string(i) + "]"));
        }
      }
      break;
    }
    case Kind::usb_badge:
      only_keys(form, {"kind", "serial", "mac", "name", "firmware", "owner", "retired", "release_receipt"}, where);
      d.usb.serial = text_field(form, "serial", where);
      d.usb.mac = parse_mac(text_field(form, "mac", where, false, "C0:FF:EE:00:01:00"), where);
      d.usb.name = text_field(form, "name", where, false, d.usb.serial);
      d.usb.firmware = text_field(form, "firmware", where, false);
      check_badge_state(form, d.usb, where);
      break;
    case Kind::fido_key:
      only_keys(form, {"kind", "serial", "credentials", "pin"}, where);
      d.pin = text_field(form, "pin", where, false);
      if (!d.pin.empty() && (d.pin.size() < 4 || d.pin.size() > 63)) {
        throw ScenarioError(where + ".pin: expected 4 to 63 characters");
      }
      if (form.contains("credentials")) {
        const Json& list = form["credentials"];
        if (!list.is_array() || list.size() > 25) throw ScenarioError(where + ".credentials: expected a list of at most 25");
        for (std::size_t i = 0; i < list.size(); ++i) {
          const std::string w = where + ".credentials[" + std::to_string(i) + "]";
          only_keys(list[i], {"rp", "user"}, w);
          d.credentials.emplace_back(text_field(list[i], "rp", w), text_field(list[i], "user", w));
        }
      }
      break;
    case Kind::key_storage:
      only_keys(form, {"kind", "serial", "firmware", "crash_record"}, where);
      d.firmware = text_field(form, "firmware", where, false);
      d.crash_record = hex_field(form, "crash_record", where);
      break;
  }
  d.serial = text_field(form, "serial", where);
  return d;
}

// The control socket's device form: {"kind": "...", ...}.
DeviceForm check_plug_form(const Json& form) {
  if (!form.is_object()) throw ScenarioError("device: expected an object");
  if (!form.contains("kind") || !form["kind"].is_string()) {
    throw ScenarioError("device: missing 'kind' (bridge, usb_badge, fido_key or key_storage)");
  }
  const std::optional<Kind> kind = kind_of(form["kind"].get<std::string>());
  if (!kind) throw ScenarioError("device.kind: expected bridge, usb_badge, fido_key or key_storage");
  return check_device(form, *kind, "device");
}

const std::pair<const char*, Kind> kScenarioLists[] = {
    {"bridges", Kind::bridge}, {"usb_badges", Kind::usb_badge}, {"fido_keys", Kind::fido_key},
    {"key_storage", Kind::key_storage}};

std::vector<DeviceForm> check_scenario_forms(const Json& scenario) {
  only_keys(scenario, {"bridges", "usb_badges", "fido_keys", "key_storage"}, "scenario");
  std::vector<DeviceForm> out;
  std::set<std::string> serials;
  for (const auto& [key, kind] : kScenarioLists) {
    if (!scenario.contains(key)) continue;
    const Json& list = scenario[key];
    if (!list.is_array() || list.size() > 16) throw ScenarioError(std::string(key) + ": expected a list of at most 16");
    for (std::size_t i = 0; i < list.size(); ++i) {
      const std::string where = std::string(key) + "[" + std::to_string(i) + "]";
      if (list[i].is_object() && list[i].contains("kind")) throw ScenarioError(where + ": unknown key 'kind'");
      out.push_back(check_device(list[i], kind, where));
      std::vector<std::string> names{out.back().serial};
      for (const auto& b : out.back().badges) names.push_back(b.serial);
      for (const auto& n : names) {
        if (!serials.insert(n).second) throw ScenarioError(where + ": serial '" + n + "' appears twice");
      }
    }
  }
  return out;
}

// ---------------------------------------------------------------- USB events

// One opened event source: the events of its filter, handed out in order.
class EventQueue final : public platform::UsbDeviceEventSource {
 public:
  EventQueue(std::string id_filter, std::optional<std::string> devtype)
      : filter_(upper(std::move(id_filter))), devtype_(std::move(devtype)) {}

  void offer(const platform::UsbDeviceEvent& event) {
    if (devtype_ && *devtype_ != event.devtype) return;
    if (!filter_.empty() && (!event.device_id || upper(*event.device_id).find(filter_) == std::string::npos)) return;
    {
      std::lock_guard lock(mu_);
      if (items_.size() >= 256) items_.pop_front();  // a reader that never reads keeps the newest
      items_.push_back(event);
    }
    cv_.notify_all();
  }

  std::optional<platform::UsbDeviceEvent> wait(std::chrono::milliseconds timeout) override {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, timeout, [&] { return !items_.empty(); });
    if (items_.empty()) return std::nullopt;
    platform::UsbDeviceEvent e = std::move(items_.front());
    items_.pop_front();
    return e;
  }

 private:
  static std::string upper(std::string s) {
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
  }
  const std::string filter_;
  const std::optional<std::string> devtype_;
  std::mutex mu_;  // guards items_; pairs with cv_
  std::condition_variable cv_;
  std::deque<platform::UsbDeviceEvent> items_;
};

// A source the caller owns over a queue the machine also reaches.
class OwnedSource final : public platform::UsbDeviceEventSource {
 public:
  explicit OwnedSource(std::shared_ptr<EventQueue> q) : q_(std::move(q)) {}
  std::optional<platform::UsbDeviceEvent> wait(std::chrono::milliseconds timeout) override { return q_->wait(timeout); }

 private:
  std::shared_ptr<EventQueue> q_;
};

// The device tree of the machine: nodes are put in whole under the lock, so a
// module listing them while a device is plugged sees it entirely or not at all.
class SimTree final : public platform::DeviceTree {
 public:
  void add(std::vector<platform::DeviceNode> nodes, std::string hid_path, std::string hid_id) {
    std::lock_guard lock(mu_);
    for (auto& n : nodes) nodes_.push_back(std::move(n));
    paths_[std::move(hid_path)] = std::move(hid_id);
  }
  // Removes a device node and everything below it.
  void remove(const std::string& device_id) {
    std::lock_guard lock(mu_);
    std::set<std::string> gone{device_id};
    for (bool more = true; more;) {
      more = false;
      for (const auto& n : nodes_) {
        if (!gone.count(n.instance_id) && gone.count(n.parent_id)) more = gone.insert(n.instance_id).second || more;
      }
    }
    std::erase_if(nodes_, [&](const platform::DeviceNode& n) { return gone.count(n.instance_id) > 0; });
    std::erase_if(paths_, [&](const auto& kv) { return gone.count(kv.second) > 0; });
  }
  std::vector<platform::DeviceNode> nodes() override {
    std::lock_guard lock(mu_);
    return nodes_;
  }
  int reenumerate(std::string_view instance_id) override {
    return present(instance_id) ? platform::CR_SUCCESS : platform::CR_NO_SUCH_DEVNODE;
  }
  platform::RestartOutcome restart(std::string_view instance_id) override {
    if (present(instance_id)) return {true, "restarted"};
    return {false, "launch failed: no such device"};
  }
  std::optional<std::string> path_to_instance_id(std::string_view hid_path) override {
    std::lock_guard lock(mu_);
    auto it = paths_.find(std::string(hid_path));
    if (it == paths_.end()) return std::nullopt;
    return it->second;
  }

 private:
  bool present(std::string_view id) {
    std::lock_guard lock(mu_);
    return std::any_of(nodes_.begin(), nodes_.end(),
                       [&](const platform::DeviceNode& n) { return platform::same_id(n.instance_id, id); });
  }
  std::mutex mu_;  // guards nodes_ and paths_
  std::vector<platform::DeviceNode> nodes_;
  std::map<std::string, std::string> paths_;
};

}  // namespace

// ---------------------------------------------------------------- the machine's state

struct Machine::State {
  struct SlotBadge {
    std::string serial, name;
    std::shared_ptr<devices::VirtualBadge> badge;
    std::int64_t slot = 0;
    std::shared_ptr<SimBadge> soft;
    std::shared_ptr<BadgeFirmware> firmware;
    std::string info_firmware;  // the version its device information reports
  };
  struct Device {
    Kind kind = Kind::bridge;
    std::string serial;
    int generation = 2;
    std::string path;
    std::string usb_id;  // the USB device node's instance id
    std::unique_ptr<devices::HidDebugFake> bridge;
    std::vector<SlotBadge> badges;
    std::unique_ptr<testing::UsbBadgeNode> usb_badge;
    std::shared_ptr<SimBadge> usb_soft;
    std::string fido_path;  // a USB badge's FIDO interface
    std::unique_ptr<testing::Ctap2Authenticator> fido;
    std::unique_ptr<testing::KeyStorageDevice> key_storage;
    std::string stall = "off";
    // What a bridge keeps in flash across its bootloader.
    struct Kept {
      std::string crash_record, settings_v1;
      std::optional<std::string> settings_v2;
    } kept;
    // A bridge's firmware and, while it waits in its bootloader (no HID node
    // then), its DFU port.
    std::string firmware;
    std::optional<int> hw_version, bl_version;
    std::unique_ptr<DfuPort> dfu;
    int bootloader_entries_seen = 0;
    int flashes = 0;
    // Force connects taken so far, and the badge the debug channel's first
    // slot record shows connected (empty: none).
    int force_seen = 0;
    std::string debug_slot_badge;
  };

  // The machine runs for hours (the soak): its nodes keep no logs of what was written.
  std::shared_ptr<hid::VirtualHidBus> bus = [] {
    auto b = std::make_shared<hid::VirtualHidBus>();
    b->keep_write_logs(false);
    return b;
  }();
  std::shared_ptr<SimTree> tree = std::make_shared<SimTree>();
  std::shared_ptr<platform::FakeSerialPorts> serial_ports = std::make_shared<platform::FakeSerialPorts>();
  std::shared_ptr<testing::BadgeLinkOrg> org = machine_org();
  fs::path dfu_base = fs::temp_directory_path();

  std::mutex mu;  // guards devices, graveyard and sources
  std::map<std::string, Device> devices;
  // Unplugged devices other than bridges, while a module may still be inside a
  // call of theirs: each goes once no call is inside its HID nodes (sweep). A
  // bridge goes as it leaves (retire).
  struct Retired {
    Device device;
    std::vector<std::shared_ptr<hid::VirtualHidDevice>> nodes;  // none: kept
  };
  std::vector<Retired> graveyard;
  // Badges out of range, by serial: the same badge comes back in range.
  std::map<std::string, std::shared_ptr<SimBadge>> pocket;
  // A badge's firmware goes with it in and out of range.
  std::map<std::string, std::shared_ptr<BadgeFirmware>> badge_firmware;
  std::vector<std::weak_ptr<EventQueue>> sources;

  std::unique_ptr<platform::UsbDeviceEventSource> open_events(std::string id_filter,
                                                              std::optional<std::string> devtype) {
    auto q = std::make_shared<EventQueue>(std::move(id_filter), std::move(devtype));
    std::lock_guard lock(mu);
    std::erase_if(sources, [](const std::weak_ptr<EventQueue>& w) { return w.expired(); });
    sources.push_back(q);
    return std::make_unique<OwnedSource>(q);
  }

  // Under `mu`.
  void announce(const std::string& action, const std::string& usb_id) {
    for (const auto& w : sources) {
      if (auto q = w.lock()) q->offer({action, usb_id, "usb_device"});
    }
  }

  // The device node, its interface and HID node, as sysfs would list them.
  void add_nodes(const std::string& usb_id, std::uint16_t vid, std::uint16_t pid, const std::string& serial,
                 const std::string& path, const std::string& product, const std::string& second_path = {}) {
    char vp[32];
    std::snprintf(vp, sizeof vp, "VID_%04X&PID_%04X", vid, pid);
    const std::string base = std::string("USB\\") + vp;
    const std::string container = platform::container_id_of(usb_id);
    platform::DeviceNode dev;
    dev.kind = platform::DeviceNodeKind::usb_device;
    dev.instance_id = usb_id;
    dev.hardware_ids = {base + "&REV_0100", base};
    dev.description = product;
    dev.setup_class = "USB";
    dev.service = "usb";
    dev.container_id = container;
    const std::string iface_id = base + "&MI_00\\" + serial + "_00";
    platform::DeviceNode iface;
    iface.kind = platform::DeviceNodeKind::usb_interface;
    iface.instance_id = iface_id;
    iface.parent_id = usb_id;
    iface.hardware_ids = {base + "&REV_0100&MI_00", base + "&MI_00"};
    iface.interface_class = 3;
    iface.setup_class = "HIDClass";
    iface.service = "usbhid";
    iface.container_id = container;
    const std::string hid_id = std::string("HID\\") + vp + "&MI_00\\" + serial + "_00";
    platform::DeviceNode node;
    node.kind = platform::DeviceNodeKind::hid;
    node.instance_id = hid_id;
    node.parent_id = iface_id;
    node.hardware_ids = {std::string("HID\\") + vp + "&REV_0100&MI_00", std::string("HID\\") + vp + "&MI_00"};
    node.setup_class = "HIDClass";
    node.service = "hidraw";
    node.container_id = container;
    node.interface_paths[std::string(platform::GUID_DEVINTERFACE_HID)] = {path};
    std::vector<platform::DeviceNode> nodes{std::move(dev), std::move(iface), std::move(node)};
    if (second_path.empty()) {
      tree->add(std::move(nodes), path, hid_id);
      return;
    }
    // A second HID interface (a USB badge's FIDO one) on the same device.
    platform::DeviceNode iface1 = nodes[1];
    iface1.instance_id = base + "&MI_01\\" + serial + "_01";
    iface1.hardware_ids = {base + "&REV_0100&MI_01", base + "&MI_01"};
    platform::DeviceNode node1 = nodes[2];
    node1.instance_id = std::string("HID\\") + vp + "&MI_01\\" + serial + "_01";
    node1.parent_id = iface1.instance_id;
    node1.hardware_ids = {std::string("HID\\") + vp + "&REV_0100&MI_01", std::string("HID\\") + vp + "&MI_01"};
    node1.interface_paths[std::string(platform::GUID_DEVINTERFACE_HID)] = {second_path};
    const std::string second_id = node1.instance_id;
    nodes.push_back(std::move(iface1));
    nodes.push_back(std::move(node1));
    tree->add(std::move(nodes), path, hid_id);
    tree->add({}, second_path, second_id);
  }

  // Under `mu`: the relay-key operations of a bridge go to its first badge in range.
  void relay_to_first(Device& d) {
    const auto first = std::min_element(d.badges.begin(), d.badges.end(),
                                        [](const SlotBadge& a, const SlotBadge& b) { return a.slot < b.slot; });
    d.bridge->v2_bridge()->set_relay_handler(first == d.badges.end() ? devices::VirtualRelayHandler{}
                                                                      : first->soft->relay_handler());
  }

  // Under `mu`: the debug channel's connection information shows the badges of
  // slots 1 and 2, as a bridge's does (the logon connect reads it): connected,
  // the address least significant byte first, handle 0 for the primary slot.
  void mirror_debug_slots(Device& d) {
    for (const std::int64_t slot : {1, 2}) {
      std::string record;
      for (const SlotBadge& b : d.badges) {
        if (b.slot != slot) continue;
        const std::string mac = b.badge->mac();
        record = std::string(1, '\1') + static_cast<char>(b.badge->addr_type()) + std::string(mac.rbegin(), mac.rend()) +
                 static_cast<char>(b.badge->rssi_dbm() & 0xFF) + static_cast<char>(slot - 1);
        record.resize(devices::CONN_SLOT_SIZE, '\0');
      }
      d.bridge->set_slot(static_cast<int>(slot), record);
    }
  }

  // Under `mu`: a software badge in `slot` of a generation 2 bridge; a badge
  // that was in range before comes back as it left.
  void attach_soft(Device& d, const BadgeForm& b, std::int64_t slot) {
    std::shared_ptr<SimBadge> soft;
    if (const auto away = pocket.find(b.serial); away != pocket.end()) {
      soft = away->second;
      pocket.erase(away);
    } else {
      soft = std::make_shared<SimBadge>(b, org);
    }
    std::shared_ptr<BadgeFirmware>& firmware = badge_firmware[b.serial];
    if (!firmware) firmware = std::make_shared<BadgeFirmware>(b.firmware);
    const std::string version = firmware->version();
    std::shared_ptr<devices::VirtualBadge> badge = soft->make_slot_badge(info_map(b.serial, version));
    badge->set_custom_cmd_handler(firmware->handler());
    d.bridge->v2_bridge()->attach_badge(badge, slot);
    d.badges.push_back({b.serial, b.name, std::move(badge), slot, std::move(soft), firmware, version});
    relay_to_first(d);
    mirror_debug_slots(d);
  }

  // Under `mu`: the software badge of that serial, behind a slot or a USB node.
  std::shared_ptr<SimBadge> soft_badge(const std::string& serial) {
    for (auto& [key, d] : devices) {
      if (key == serial && d.usb_soft) return d.usb_soft;
      for (SlotBadge& s : d.badges)
        if (s.serial == serial) return s.soft;
    }
    throw ScenarioError("no badge with serial '" + serial + "'");
  }

  // Under `mu`: the bridge's application on the HID bus, on its firmware; the
  // product name its node shows.
  std::string start_bridge(Device& d) {
    devices::HidDebugFakeOptions o;
    o.v2_bridge = d.generation == 2;
    // A bridge's advertisement ring holds what its one-byte count can state.
    o.ring_capacity = 255;
    // A management bridge's answers fill 240-byte input reports; it takes 64-byte
    // output reports.
    if (o.v2_bridge) {
      o.report_size_in = devices::IN_REPORT_SIZE;
      o.report_size_out = devices::OUT_REPORT_SIZE;
    }
    d.bridge = std::make_unique<devices::HidDebugFake>(*bus, o);
    // The bridge's identifier is what its device information reports.
    d.bridge->set_device_info(bridge_info_map(d.serial, d.firmware, d.hw_version, d.bl_version, d.generation));
    d.bridge->set_crash_flag_in_info(true);
    d.path = d.bridge->path();
    d.bootloader_entries_seen = 0;
    d.force_seen = 0;
    d.debug_slot_badge.clear();
    return o.product_name;
  }

  // Under `mu`: the bridge's bootloader command took it off the bus; its DFU
  // port shows instead. What it kept in flash comes back with it.
  void enter_bootloader(Device& d) {
    d.dfu = std::make_unique<DfuPort>(dfu_base);
    d.kept = {d.bridge->crash_record(), d.bridge->settings_v1(), d.bridge->settings_v2()};
    Device old;
    old.kind = d.kind;
    old.serial = d.serial;
    old.bridge = std::move(d.bridge);
    if (const auto v2 = old.bridge->v2_bridge()) {
      for (const SlotBadge& b : d.badges) v2->detach_badge(b.slot);
    }
    tree->remove(d.usb_id);
    old.bridge->unplug();
    announce("remove", d.usb_id);
    serial_ports->add(DFU_PORT_VID, DFU_PORT_PID, d.dfu->path());
    retire(std::move(old));
  }

  // Under `mu`: an unplugged device goes. Off the bus nothing new reaches a
  // bridge, whose slot workers end here; every way into it (its node's handler,
  // its management bridge's callbacks) holds its state for that call alone, so
  // a call still inside finishes on state that goes with the call. The other
  // kinds answer on their own objects, reached only through `nodes`: they wait
  // in the graveyard until no call is inside those.
  void retire(Device d, std::vector<std::shared_ptr<hid::VirtualHidDevice>> nodes = {}) {
    if (d.bridge) {
      if (const auto v2 = d.bridge->v2_bridge()) v2->stop();
    }
    if (!holds_only_a_bridge(d)) graveyard.push_back({std::move(d), std::move(nodes)});
    sweep();
  }
  // Under `mu`: the unplugged devices that no call is inside go. Off the bus no
  // call starts on a node, so one found with none running stays so.
  void sweep() {
    std::erase_if(graveyard, [](const Retired& r) {
      return !r.nodes.empty() && std::all_of(r.nodes.begin(), r.nodes.end(), [](const auto& n) {
        return !n->plugged() && n->calls_inside() == 0;
      });
    });
  }
  static bool holds_only_a_bridge(const Device& d) {
    return d.kind == Kind::bridge && !d.usb_badge && !d.fido && !d.key_storage && !d.dfu;
  }

  // Under `mu`: the bootloader took a package (or gave up on one) and starts
  // the application again, on the package's version when it was one.
  void leave_bootloader(Device& d, const std::optional<std::string>& version) {
    serial_ports->remove(d.dfu->path());
    d.dfu.reset();
    if (version) {
      d.firmware = *version;
      ++d.flashes;
    }
    const std::string product = start_bridge(d);
    if (!d.kept.crash_record.empty()) d.bridge->set_crash_record(d.kept.crash_record);
    d.bridge->set_settings_v1(d.kept.settings_v1);
    d.bridge->set_settings_v2(d.kept.settings_v2);
    if (const auto v2 = d.bridge->v2_bridge()) {
      for (const SlotBadge& b : d.badges) v2->attach_badge(b.badge, b.slot);
      relay_to_first(d);
    }
    const std::uint16_t vid = NORDIC_VID, pid = BRIDGE_PID;
    add_nodes(d.usb_id, vid, pid, d.serial, d.path, product);
    announce("add", d.usb_id);
  }

  // Under `mu`: a force connect (with a time) of a badge in range of the
  // bridge fills the debug channel's first slot record, as the bridge's link
  // does; the badge is in its management slot already.
  bool settle_connect(Device& d) {
    const int count = d.bridge->force_connect_count();
    if (count == d.force_seen) return false;
    d.force_seen = count;
    const std::optional<devices::HidDebugFake::ForceConnect> fc = d.bridge->force_connect();
    if (!fc || fc->timeout_ms == 0) return false;
    for (const SlotBadge& b : d.badges) {
      const std::string mac = b.badge->mac();
      if (fc->mac_le != mac && fc->mac_le != std::string(mac.rbegin(), mac.rend())) continue;
      // Connected, its address kind, the address as the request gave it, -50 dBm, handle 0x10.
      std::string record = std::string(1, '\1') + static_cast<char>(fc->addr_type) + fc->mac_le + static_cast<char>(-50) +
                           std::string("\x10\x00", 2);
      record.resize(devices::CONN_SLOT_SIZE, '\0');
      d.bridge->set_slot(1, record);
      d.debug_slot_badge = b.serial;
      // A badge the agent disconnected (a kick before the connect) is back in
      // its management slot, as a bridge's link brings it back.
      if (const auto v2 = d.bridge->v2_bridge()) v2->attach_badge(b.badge, b.slot);
      return true;
    }
    return false;
  }

  // Under `mu`: what Machine::settle says. Returns how many devices changed.
  std::size_t settle() {
    std::size_t changed = 0;
    for (auto& [serial, d] : devices) {
      if (d.kind != Kind::bridge) continue;
      if (d.dfu) {
        const std::optional<std::string> package = d.dfu->written();
        if (package || d.dfu->overfull()) {
          leave_bootloader(d, package ? package_app_version(*package) : std::nullopt);
          ++changed;
        }
        continue;
      }
      if (d.bridge->v2_bridge() && settle_connect(d)) ++changed;
      // The bridge took the command to enter its bootloader: it restarts there.
      const int entries = d.bridge->bootloader_entries();
      if (entries == d.bootloader_entries_seen) continue;
      d.bootloader_entries_seen = entries;
      enter_bootloader(d);
      ++changed;
    }
    for (auto& [serial, d] : devices) {
      for (SlotBadge& b : d.badges) {
        const std::string version = b.firmware->version();
        if (version == b.info_firmware) continue;
        b.info_firmware = version;
        b.badge->set_talvenor_info(info_map(b.serial, version));
        ++changed;
      }
    }
    return changed;
  }

  // Under `mu`.
  void plug(const DeviceForm& form) {
    if (devices.count(form.serial)) throw ScenarioError("a device with serial '" + form.serial + "' is plugged in already");
    Device d;
    d.kind = form.kind;
    d.serial = form.serial;
    d.generation = form.generation;
    std::uint16_t vid = NORDIC_VID, pid = BRIDGE_PID;
    std::string product;
    switch (form.kind) {
      case Kind::bridge: {
        d.firmware = form.firmware;
        d.hw_version = form.hw_version;
        d.bl_version = form.bl_version;
        product = start_bridge(d);
        if (!form.crash_record.empty()) d.bridge->set_crash_record(form.crash_record);
        if (!form.settings.empty()) d.bridge->set_settings_v1(form.settings);
        std::int64_t slot = 1;
        for (const BadgeForm& b : form.badges) {
          attach_soft(d, b, slot);
          ++slot;
        }
        break;
      }
      case Kind::usb_badge: {
        d.usb_soft = std::make_shared<SimBadge>(form.usb, org);
        // Its identifier is its address, as the badge link keys a USB badge by it.
        d.usb_badge = std::make_unique<testing::UsbBadgeNode>(*bus, d.usb_soft->mac_le(),
                                                              info_map(mac_text(form.usb.mac), form.usb.firmware));
        devices::VirtualBadge& vb = d.usb_badge->badge();
        vb.set_caps(vb.caps() | badge::badgelink_transport::TUNNEL_CAP_BADGELINK);
        std::weak_ptr<SimBadge> soft = d.usb_soft;
        vb.set_badgelink_handler([soft](std::uint8_t op, const std::string& p) {
          if (auto b = soft.lock()) return b->on_tunnel(op, p);
          return devices::BadgeLinkAnswer::with_status(devices::TUNNEL_SUB_STATUS_INTERNAL);
        });
        d.path = d.usb_badge->path();
        const auto info = bus->device(d.path)->info();
        vid = info.vid;
        pid = info.pid;
        product = info.product_name.value_or("");
        // Its FIDO interface on the same USB device.
        testing::Ctap2Authenticator::Options o;
        o.hid.vid = vid;
        o.hid.pid = pid;
        o.hid.serial_number = form.serial;
        o.vendor_serial = form.serial;
        d.fido = std::make_unique<testing::Ctap2Authenticator>(*bus, o);
        d.fido_path = d.fido->path();
        break;
      }
      case Kind::fido_key: {
        testing::Ctap2Authenticator::Options o;
        o.hid.serial_number = form.serial;
        o.vendor_serial = form.serial;
        if (!form.pin.empty()) {
          // A key with a PIN offers credential management, as one a user set up does.
          o.pin = form.pin;
          o.options = {{cbor::Value("clientPin"), cbor::Value(true)}, {cbor::Value("credMgmt"), cbor::Value(true)},
                       {cbor::Value("pinUvAuthToken"), cbor::Value(true)}, {cbor::Value("rk"), cbor::Value(true)}};
        }
        d.fido = std::make_unique<testing::Ctap2Authenticator>(*bus, o);
        for (const auto& [rp, user] : form.credentials) d.fido->add_credential(rp, user, user);
        d.path = d.fido->path();
        vid = o.hid.vid;
        pid = o.hid.pid;
        product = o.hid.product_name.value_or("");
        break;
      }
      case Kind::key_storage: {
        testing::KeyStorageDevice::Options o{.serial = form.serial};
        if (!form.firmware.empty()) o.fw_version = form.firmware;
        d.key_storage = std::make_unique<testing::KeyStorageDevice>(*bus, o);
        if (!form.crash_record.empty()) d.key_storage->set_crash_record(cbor::Value::bytes(form.crash_record));
        d.path = d.key_storage->path();
        const auto info = bus->device(d.path)->info();
        vid = info.vid;
        pid = info.pid;
        product = info.product_name.value_or("");
        break;
      }
    }
    char vp[32];
    std::snprintf(vp, sizeof vp, "USB\\VID_%04X&PID_%04X\\", vid, pid);
    d.usb_id = vp + form.serial;
    add_nodes(d.usb_id, vid, pid, form.serial, d.path, product, d.fido_path);
    const std::string usb_id = d.usb_id;
    devices.emplace(form.serial, std::move(d));
    announce("add", usb_id);
  }

  // Under `mu`.
  void unplug(const std::string& serial) {
    auto it = devices.find(serial);
    if (it == devices.end()) throw ScenarioError("no device with serial '" + serial + "' is plugged in");
    Device& d = it->second;
    if (d.dfu) {
      // In its bootloader: only the DFU port is there to go.
      serial_ports->remove(d.dfu->path());
      d.dfu.reset();
      graveyard.push_back({std::move(d), {}});
      devices.erase(it);
      return;
    }
    tree->remove(d.usb_id);
    std::vector<std::shared_ptr<hid::VirtualHidDevice>> nodes;
    if (d.bridge) {
      d.bridge->unplug();
    } else {
      if (auto node = bus->device(d.path)) nodes.push_back(std::move(node));
      bus->unplug(d.path);
    }
    if (!d.fido_path.empty()) {
      if (auto node = bus->device(d.fido_path)) nodes.push_back(std::move(node));
      bus->unplug(d.fido_path);
    }
    announce("remove", d.usb_id);
    retire(std::move(d), std::move(nodes));
    devices.erase(it);
  }

  Json describe(const Device& d) const {
    Json out = Json::object();
    out["kind"] = kind_name(d.kind);
    out["serial"] = d.serial;
    out["path"] = d.path;
    out["usb_instance_id"] = d.usb_id;
    out["stall"] = d.stall;
    if (d.kind == Kind::bridge) {
      out["generation"] = d.generation;
      out["firmware"] = d.firmware;
      out["bootloader"] = d.dfu != nullptr;
      out["dfu_port"] = d.dfu ? Json(d.dfu->path()) : Json(nullptr);
      out["flashes"] = d.flashes;
    }
    if (d.bridge) {
      out["computer_name"] = d.bridge->computer_name();
      out["settings"] = hex_of(d.bridge->settings_v1());
      const std::optional<std::string> v2 = d.bridge->settings_v2();
      out["settings_v2"] = v2 ? Json(hex_of(*v2)) : Json(nullptr);
      out["crash_record"] = hex_of(d.bridge->crash_record());
      out["reboots"] = d.bridge->reboots();
      out["debug_ring"] = d.bridge->ring_size();
      Json slots = Json::array();
      for (const SlotBadge& b : d.badges) {
        Json slot = {{"slot", b.slot},
                     {"serial", b.serial},
                     {"mac", mac_text(b.badge->mac())},
                     {"name", b.badge->name()},
                     {"connected", b.badge->connected()}};
        if (b.soft) slot.update(b.soft->describe());
        // The version it runs: an applied image's once there is one.
        slot["firmware"] = b.firmware->version();
        slot["firmware_update"] = b.firmware->describe();
        slots.push_back(std::move(slot));
      }
      out["slots"] = std::move(slots);
    }
    if (d.usb_badge) {
      out["mac"] = mac_text(d.usb_soft->setup().mac);
      out["fido_path"] = d.fido_path;
      out.update(d.usb_soft->describe());
    }
    if (d.fido && !d.usb_badge) {
      Json creds = Json::array();
      for (const auto& c : d.fido->credentials()) creds.push_back({{"rp", c.rp_id}, {"user", c.user_name}});
      out["credentials"] = std::move(creds);
    }
    if (d.key_storage) {
      const auto rec = d.key_storage->crash_record();
      out["crash_record"] = rec ? Json(hex_of(cbor::encode(*rec))) : Json(nullptr);
    }
    return out;
  }

  Device& bridge_named(const Json& request, const char* key) {
    if (!request.contains(key) || !request[key].is_string()) throw ScenarioError(std::string("missing '") + key + "'");
    auto it = devices.find(request[key].get<std::string>());
    if (it == devices.end() || it->second.kind != Kind::bridge) {
      throw ScenarioError("no bridge with serial '" + request[key].get<std::string>() + "' is plugged in");
    }
    if (it->second.generation != 2) throw ScenarioError("bridge '" + it->second.serial + "' holds no badges (generation 1)");
    if (!it->second.bridge) throw ScenarioError("bridge '" + it->second.serial + "' waits in its bootloader");
    return it->second;
  }

  Json badge_in_range(const Json& request) {
    only_keys(request, {"cmd", "bridge", "badge"}, "badge_in_range");
    Device& b = bridge_named(request, "bridge");
    if (!request.contains("badge")) throw ScenarioError("missing 'badge'");
    const BadgeForm form = check_badge(request["badge"], "badge");
    for (const auto& [serial, d] : devices) {
      if (serial == form.serial) throw ScenarioError("serial '" + form.serial + "' is a device of its own");
      for (const SlotBadge& s : d.badges) {
        if (s.serial == form.serial) throw ScenarioError("badge '" + form.serial + "' is in range of '" + serial + "' already");
      }
    }
    std::set<std::int64_t> taken;
    for (const SlotBadge& s : b.badges) taken.insert(s.slot);
    std::int64_t slot = 1;
    while (taken.count(slot)) ++slot;
    if (slot > 7) throw ScenarioError("bridge '" + b.serial + "' has no free slot");
    attach_soft(b, form, slot);
    return {{"ok", true}, {"slot", slot}};
  }

  Json badge_out_of_range(const Json& request) {
    only_keys(request, {"cmd", "bridge", "badge"}, "badge_out_of_range");
    Device& b = bridge_named(request, "bridge");
    if (!request.contains("badge") || !request["badge"].is_string()) throw ScenarioError("missing 'badge' (its serial)");
    const std::string serial = request["badge"].get<std::string>();
    auto it = std::find_if(b.badges.begin(), b.badges.end(), [&](const SlotBadge& s) { return s.serial == serial; });
    if (it == b.badges.end()) throw ScenarioError("badge '" + serial + "' is not in range of '" + b.serial + "'");
    const std::int64_t slot = it->slot;
    b.bridge->v2_bridge()->detach_badge(slot);
    if (b.debug_slot_badge == serial) {
      b.bridge->set_slot(1, "");
      b.debug_slot_badge.clear();
    }
    pocket[serial] = it->soft;
    b.badges.erase(it);
    relay_to_first(b);
    mirror_debug_slots(b);
    return {{"ok", true}, {"slot", slot}};
  }

  Json stall(const Json& request) {
    only_keys(request, {"cmd", "serial", "mode"}, "stall");
    if (!request.contains("serial") || !request["serial"].is_string()) throw ScenarioError("missing 'serial'");
    if (!request.contains("mode") || !request["mode"].is_string()) throw ScenarioError("missing 'mode'");
    const std::string serial = request["serial"].get<std::string>();
    const std::string mode = request["mode"].get<std::string>();
    if (mode != "silent" && mode != "slow" && mode != "off") throw ScenarioError("mode: expected silent, slow or off");
    for (auto& [key, d] : devices) {
      if (key == serial) {
        if (d.kind != Kind::bridge) throw ScenarioError("only bridges and their badges can be stalled");
        if (!d.bridge) throw ScenarioError("bridge '" + key + "' waits in its bootloader");
        if (mode == "slow") throw ScenarioError("a bridge is stalled silent or off");
        d.bridge->set_reply_mode(mode == "silent" ? devices::FakeReplyMode::never : devices::FakeReplyMode::normal);
        d.stall = mode;
        return {{"ok", true}};
      }
      for (SlotBadge& s : d.badges) {
        if (s.serial != serial) continue;
        // Silent: the badge is connected and answers nothing within a tunnel's time.
        s.badge->set_latency_ms(mode == "silent" ? devices::TUNNEL_TIMEOUT_MS * 2 : mode == "slow" ? 1500 : 0);
        s.badge->set_drop_keepalives(mode == "silent");
        return {{"ok", true}};
      }
    }
    throw ScenarioError("no device or badge with serial '" + serial + "'");
  }
};

// ---------------------------------------------------------------- the machine

Machine::Machine() : state_(std::make_shared<State>()) {}

Machine::~Machine() {
  stop_control();
  {
    std::lock_guard lock(adv_mu_);
    adv_stop_ = true;
  }
  adv_cv_.notify_all();
  advertiser_ = core::NamedThread();  // joins: the loop ends at the wake-up
}

std::size_t Machine::advertise_once() {
  std::vector<std::shared_ptr<devices::VirtualBridge>> bridges;
  {
    std::lock_guard lock(state_->mu);
    for (const auto& [serial, d] : state_->devices) {
      if (!d.bridge || !d.bridge->v2_bridge()) continue;
      bridges.push_back(d.bridge->v2_bridge());
      // The debug channel's ring hears the same advertisements, up to a bound
      // (it keeps every entry it was given).
      if (d.bridge->ring_size() >= MAX_DEBUG_RING) continue;
      for (const State::SlotBadge& b : d.badges) {
        const std::string mac = b.badge->mac();
        std::string summary(mac.rbegin(), mac.rend());
        summary += std::string{static_cast<char>(b.badge->addr_type()), 0, static_cast<char>(b.badge->rssi_dbm() & 0xFF), 37, 0, 0, 0};
        d.bridge->add_ring_entry({summary, b.badge->adv_payload()});
      }
    }
  }
  // Outside the machine's lock: the push frames reach the agent's readers.
  std::size_t n = 0;
  for (const auto& b : bridges) n += b->advertise_badges();
  return n;
}

std::size_t Machine::settle() {
  std::lock_guard lock(state_->mu);
  return state_->settle();
}

void Machine::set_dfu_folder(const fs::path& folder) {
  std::lock_guard lock(state_->mu);
  state_->dfu_base = folder;
}

void Machine::check_scenario(const Json& scenario) { check_scenario_forms(scenario); }

void Machine::load(const Json& scenario) {
  const std::vector<DeviceForm> forms = check_scenario_forms(scenario);
  std::lock_guard lock(state_->mu);
  for (const DeviceForm& f : forms) state_->plug(f);
}

bool Machine::install() {
  platform::ProcessLayers layers;
  layers.hid = state_->bus;
  layers.device_tree = state_->tree;
  layers.serial_ports = state_->serial_ports;
  std::weak_ptr<State> weak = state_;
  layers.usb_device_events = [weak](std::string id_filter, std::optional<std::string> devtype)
      -> std::unique_ptr<platform::UsbDeviceEventSource> {
    auto st = weak.lock();
    if (!st) throw platform::UsbDeviceEventError("the simulated machine is gone");
    return st->open_events(std::move(id_filter), std::move(devtype));
  };
  if (!platform::replace_process_layers(std::move(layers))) return false;
  if (!advertiser_.joinable()) {
    advertiser_ = core::NamedThread("SimAdvertiser", [this] {
      std::unique_lock lock(adv_mu_);
      while (!adv_cv_.wait_for(lock, ADVERTISE_EVERY, [this] { return adv_stop_; })) {
        lock.unlock();
        try {
          advertise_once();
        } catch (const std::exception&) {
          // A badge whose fields do not fit a summary is left out of this round.
        }
        try {
          settle();
        } catch (const std::exception&) {
          // A DFU port that cannot be made leaves the bridge on its application.
        }
        lock.lock();
      }
    });
  }
  return true;
}

std::shared_ptr<hid::VirtualHidBus> Machine::bus() const { return state_->bus; }
std::shared_ptr<platform::SerialPorts> Machine::serial_ports() const { return state_->serial_ports; }

Json Machine::command(const Json& request) {
  try {
    if (!request.is_object()) throw ScenarioError("expected a JSON object");
    if (!request.contains("cmd") || !request["cmd"].is_string()) throw ScenarioError("missing 'cmd'");
    const std::string cmd = request["cmd"].get<std::string>();
    std::lock_guard lock(state_->mu);
    if (cmd == "list") {
      only_keys(request, {"cmd"}, "list");
      Json list = Json::array();
      for (const auto& [serial, d] : state_->devices) list.push_back(state_->describe(d));
      return {{"ok", true}, {"devices", std::move(list)}};
    }
    if (cmd == "plug") {
      only_keys(request, {"cmd", "device"}, "plug");
      if (!request.contains("device")) throw ScenarioError("missing 'device'");
      const DeviceForm form = check_plug_form(request["device"]);
      state_->plug(form);
      return {{"ok", true}, {"device", state_->describe(state_->devices.at(form.serial))}};
    }
    if (cmd == "unplug") {
      only_keys(request, {"cmd", "serial"}, "unplug");
      if (!request.contains("serial") || !request["serial"].is_string()) throw ScenarioError("missing 'serial'");
      state_->unplug(request["serial"].get<std::string>());
      return {{"ok", true}};
    }
    if (cmd == "badge_in_range") return state_->badge_in_range(request);
    if (cmd == "badge_out_of_range") return state_->badge_out_of_range(request);
    if (cmd == "stall") return state_->stall(request);
    if (cmd == "badge") {
      if (!request.contains("badge") || !request["badge"].is_string()) throw ScenarioError("missing 'badge' (its serial)");
      return state_->soft_badge(request["badge"].get<std::string>())->act(request);
    }
    throw ScenarioError("unknown command '" + cmd + "'");
  } catch (const std::exception& e) {
    return {{"ok", false}, {"error", e.what()}};
  }
}

std::string Machine::answer_line(const std::string& line) {
  Json request = Json::parse(line, nullptr, false);
  if (request.is_discarded()) return Json{{"ok", false}, {"error", "malformed JSON line"}}.dump() + "\n";
  return command(request).dump() + "\n";
}

// ---------------------------------------------------------------- the control socket

namespace {

// What is at `path` before the bind: nothing, or a socket of ours an earlier
// run left behind, which goes. A socket still served, a link (never followed)
// or any other file stays, and the start fails naming what it found.
void clear_stale_socket(const fs::path& path) {
  const std::string where = "control socket " + path.string();
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return;
    throw std::runtime_error(where + ": " + std::strerror(errno));
  }
  if (S_ISLNK(st.st_mode)) throw std::runtime_error(where + ": a symbolic link is in the way; left in place");
  if (!S_ISSOCK(st.st_mode)) throw std::runtime_error(where + ": a file that is not a socket is in the way; left in place");
  if (st.st_uid != ::getuid()) throw std::runtime_error(where + ": a socket of another user is in the way; left in place");
  const int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (probe < 0) throw std::runtime_error(where + ": " + std::strerror(errno));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  const int connected = ::connect(probe, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  const int connect_errno = errno;
  ::close(probe);
  // Refused: nobody listens on it any more. Anything else (accepted, a full
  // queue) means a live machine.
  if (connected == 0 || (connect_errno != ECONNREFUSED && connect_errno != ENOENT)) {
    throw std::runtime_error(where + ": another process serves it");
  }
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) throw std::runtime_error(where + ": " + std::strerror(errno));
}

}  // namespace

void Machine::serve_control(const fs::path& path) {
  sockaddr_un addr{};
  if (path.string().size() >= sizeof addr.sun_path) throw std::runtime_error("control socket path too long: " + path.string());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error(std::string("control socket: ") + std::strerror(errno));
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  try {
    clear_stale_socket(path);
  } catch (...) {
    ::close(fd);
    throw;
  }
  // Mode 0600 from the start: no peer can connect between bind and a chmod.
  const mode_t old = ::umask(0177);
  const int bound = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  const int bind_errno = errno;
  ::umask(old);
  if (bound != 0 || ::listen(fd, 8) != 0) {
    ::close(fd);
    throw std::runtime_error("control socket " + path.string() + ": " + std::strerror(bound != 0 ? bind_errno : errno));
  }
  ::chmod(path.c_str(), 0600);
  wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd_ < 0) {
    ::close(fd);
    throw std::runtime_error(std::string("control socket: ") + std::strerror(errno));
  }
  control_path_ = path;
  control_thread_ = core::NamedThread("SimControl", [this, fd] { control_loop(fd); });
}

void Machine::stop_control() {
  if (wake_fd_ < 0) return;
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = ::write(wake_fd_, &one, sizeof one);
  control_thread_ = core::NamedThread();  // joins: the loop ends at the wake-up
  ::close(wake_fd_);
  wake_fd_ = -1;
  std::error_code ec;
  fs::remove(control_path_, ec);
}

void Machine::control_loop(int listen_fd) {
  struct Peer {
    int fd;
    std::string in;
    bool skipping = false;  // inside an overlong line
  };
  std::vector<Peer> peers;
  auto send_all = [](int fd, const std::string& text) {
    std::size_t at = 0;
    while (at < text.size()) {
      // A peer that does not read its answers is dropped rather than stalling the others.
      const ssize_t n = ::send(fd, text.data() + at, text.size() - at, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n <= 0) return false;
      at += static_cast<std::size_t>(n);
    }
    return true;
  };
  for (;;) {
    std::vector<pollfd> fds{{wake_fd_, POLLIN, 0}, {listen_fd, POLLIN, 0}};
    for (const Peer& p : peers) fds.push_back({p.fd, POLLIN, 0});
    if (::poll(fds.data(), fds.size(), -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[0].revents) break;
    if (fds[1].revents & POLLIN) {
      const int c = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (c >= 0) {
        ucred cred{};
        socklen_t len = sizeof cred;
        const bool admitted = ::getsockopt(c, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 &&
                              (cred.uid == 0 || cred.uid == ::getuid()) && peers.size() < MAX_PEERS;
        if (admitted) {
          peers.push_back({c, {}, false});
        } else {
          ::close(c);
        }
      }
    }
    std::vector<int> gone;
    for (std::size_t i = 2; i < fds.size(); ++i) {
      if (!fds[i].revents) continue;
      Peer& p = peers[i - 2];
      char buf[4096];
      const ssize_t n = ::recv(p.fd, buf, sizeof buf, 0);
      if (n <= 0) {
        gone.push_back(p.fd);
        continue;
      }
      p.in.append(buf, static_cast<std::size_t>(n));
      bool ok = true;
      std::size_t nl;
      while (ok && (nl = p.in.find('\n')) != std::string::npos) {
        std::string line = p.in.substr(0, nl);
        p.in.erase(0, nl + 1);
        if (p.skipping) {
          p.skipping = false;
          continue;
        }
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty()) continue;
        ok = send_all(p.fd, answer_line(line));
      }
      if (ok && p.in.size() > MAX_LINE) {
        p.in.clear();
        if (!p.skipping) {
          ok = send_all(p.fd, Json{{"ok", false}, {"error", "line longer than 65536 bytes"}}.dump() + "\n");
        }
        p.skipping = true;
      }
      if (!ok) gone.push_back(p.fd);
    }
    for (int fd : gone) {
      ::close(fd);
      std::erase_if(peers, [fd](const Peer& p) { return p.fd == fd; });
    }
  }
  for (const Peer& p : peers) ::close(p.fd);
  ::close(listen_fd);
}

// ---------------------------------------------------------------- the executables' start

void install_test_trust(const fs::path& ca_file) {
  const std::string ca = ca_file.string();
  // The default trust anchors take the test CA besides the system's: every
  // default context (the initial factory's, the service's shared one) trusts it.
  platform::tls::set_load_default_certs_op(
      [native = platform::tls::load_default_certs_op(), ca](platform::tls::TlsContext& ctx, platform::tls::Purpose purpose) {
        native(ctx, purpose);
        ctx.load_verify_locations({.cafile = ca});
      });
  auto tls = platform::tls::TlsContext::create_client();
  tls->load_verify_locations({.cafile = ca});
  update::set_transport(trusting_getter(tls));
}

update::Getter trusting_getter(std::shared_ptr<platform::tls::TlsContext> tls) {
  return [tls = std::move(tls)](const std::string& url, const update::GetRequest& req) {
    // The request as the catalog's own getter sends it (its stop token too),
    // with the test trust.
    core::http::RequestOptions o = update::request_options(req);
    o.tls_context = tls;
    return core::http::get(settings::transport_guard(), url, o);
  };
}

void start_from_environment(const char* program) {
  auto fail = [program](const std::string& why) {
    platform::print_stderr(std::string(program) + ": " + why);
    std::_Exit(2);
  };
  if (const char* ca = std::getenv("TALVENOR_TEST_TRUST_CA"); ca && *ca) {
    std::error_code ec;
    if (!fs::is_regular_file(ca, ec)) fail(std::string("TALVENOR_TEST_TRUST_CA: no such file: ") + ca);
    try {
      install_test_trust(ca);
    } catch (const std::exception& e) {
      fail(std::string("TALVENOR_TEST_TRUST_CA: ") + e.what());
    }
  }
  if (const char* crash = std::getenv("TALVENOR_TEST_CRASH_URL"); crash && *crash) {
    // Crash reports go to the road's loopback host rather than the built-in one.
    const std::string prefix(crash);
    if (prefix.rfind("https://127.0.0.1:", 0) != 0 && prefix.rfind("https://localhost:", 0) != 0 &&
        prefix.rfind("https://[::1]:", 0) != 0) {
      fail("TALVENOR_TEST_CRASH_URL: expected an https URL on loopback, got " + prefix);
    }
    devices::set_crash_report_url_prefix_for_testing(prefix);
  }
  const char* scenario_file = std::getenv("TALVENOR_TEST_SCENARIO");
  const char* control = std::getenv("TALVENOR_TEST_CONTROL");
  const bool with_scenario = scenario_file && *scenario_file;
  const bool with_control = control && *control;
  if (!with_scenario && !with_control) return;
  const std::string scenario_path = with_scenario ? scenario_file : "";
  const std::string control_path = with_control ? control : "";
  // The agent's own children (its windows, an update run) start the same
  // executable: they must not take over the control socket or plug a second machine.
  ::unsetenv("TALVENOR_TEST_SCENARIO");
  ::unsetenv("TALVENOR_TEST_CONTROL");
  // Before the machine's first thread: the service reads its stop signals from
  // a signalfd, so no thread of ours may take them.
  platform::block_stop_signals();
  // Lives until the process ends: every module holds its layers until then.
  static Machine* machine = new Machine;
  if (with_scenario) {
    // DFU ports beside the scenario: in the road's own folder.
    machine->set_dfu_folder(fs::absolute(scenario_path).parent_path());
    std::ifstream in(scenario_path, std::ios::binary);
    if (!in) fail("TALVENOR_TEST_SCENARIO: cannot read " + scenario_path);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    if (text.size() > 1024 * 1024) fail("TALVENOR_TEST_SCENARIO: file larger than 1 MiB");
    const Json scenario = Json::parse(text, nullptr, false);
    if (scenario.is_discarded()) fail("TALVENOR_TEST_SCENARIO: " + scenario_path + " is not JSON");
    try {
      machine->load(scenario);
    } catch (const std::exception& e) {
      fail(std::string("TALVENOR_TEST_SCENARIO: ") + e.what());
    }
  }
  if (!machine->install()) fail("the platform layers were in use before the simulated machine could be installed");
  platform::seal_process_layers();
  if (with_control) {
    try {
      machine->serve_control(control_path);
    } catch (const std::exception& e) {
      fail(std::string("TALVENOR_TEST_CONTROL: ") + e.what());
    }
  }
}

}  // namespace talvenor::service::simulated

#include "logon/presence/cp_usb_badges.h"

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "logon/line_log.h"
#include "core/pytext.h"

namespace talvenor::logon::cp_usb_badges {

namespace sc = platform::smartcard;
using Json = nlohmann::ordered_json;

namespace {

constexpr LineLog log() { return LineLog("talvenor_durer.cp_usb_badges"); }

double seconds(const core::Clock& clock) {
  return std::chrono::duration<double>(clock.monotonic().time_since_epoch()).count();
}

bool is_upper_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); }

// Exactly 12 upper-case hex digits.
bool is_serial(std::string_view s) {
  return s.size() == 12 && std::all_of(s.begin(), s.end(), is_upper_hex);
}

std::string ascii_upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

std::string want_fragment() {
  return "VID_" + std::string(TALVENOR_VID) + "&PID_" + std::string(COFFERON_PID);
}

// The interface number after "&MI_" in an upper-cased id; none without one.
std::optional<int> interface_number(std::string_view upper_id) {
  for (std::size_t at = upper_id.find("&MI_"); at != std::string_view::npos; at = upper_id.find("&MI_", at + 1)) {
    if (at + 6 <= upper_id.size() && is_upper_hex(upper_id[at + 4]) && is_upper_hex(upper_id[at + 5])) {
      return static_cast<int>(std::stoi(std::string(upper_id.substr(at + 4, 2)), nullptr, 16));
    }
  }
  return std::nullopt;
}

std::string last_component(std::string_view id) {
  const auto slash = id.rfind('\\');
  return std::string(slash == std::string_view::npos ? id : id.substr(slash + 1));
}

}  // namespace

// ---- identities ----------------------------------------------------------------------

std::optional<std::string> serial_to_mac(std::optional<std::string_view> serial) {
  const std::string_view trimmed = core::pytext::strip(serial.value_or(""));
  std::string s;
  for (char c : trimmed) {
    if (c != ':' && c != '-') s.push_back(c);
  }
  s = ascii_upper(s);
  if (!is_serial(s)) return std::nullopt;
  std::string mac;
  for (std::size_t i = 0; i < 12; i += 2) {
    if (i) mac.push_back(':');
    mac.append(s, i, 2);
  }
  return mac;
}

std::string mac_to_serial(std::optional<std::string_view> mac) {
  std::string s;
  for (char c : mac.value_or("")) {
    if (c != ':' && c != '-') s.push_back(c);
  }
  return core::pytext::upper(s);
}

std::string reversed_mac(std::optional<std::string_view> mac) {
  const std::string_view m = mac.value_or("");
  std::vector<std::string_view> groups;
  std::size_t start = 0;
  for (;;) {
    const auto colon = m.find(':', start);
    groups.push_back(m.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start));
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  std::string out;
  for (auto it = groups.rbegin(); it != groups.rend(); ++it) {
    if (it != groups.rbegin()) out.push_back(':');
    out.append(*it);
  }
  return out;
}

std::optional<bool> looks_like_bridge(const Interfaces& interfaces) {
  if (interfaces.mgmt_usage == USAGE_BRIDGE) return true;
  if (interfaces.mgmt_usage == USAGE_BADGE) return false;
  const auto one = interfaces.classes.find(1);
  if (one == interfaces.classes.end()) return std::nullopt;
  const bool hid = core::pytext::lower(core::pytext::strip(one->second)) == "hidclass";
  if (hid && interfaces.hid_read.value_or(false)) return std::nullopt;
  return hid;
}

// ---- enumeration -----------------------------------------------------------------------

std::string interface_class_name(std::optional<std::uint8_t> interface_class) {
  if (interface_class == 0x03) return std::string(CLASS_HID);
  if (interface_class == 0x0B) return std::string(CLASS_SMART_CARD_READER);
  return {};
}

UsageMap mgmt_usages(platform::hid::HidBackend& hid) {
  std::vector<platform::hid::HidDeviceInfo> nodes;
  try {
    nodes = hid.enumerate();
  } catch (const std::exception& e) {
    throw platform::OsError(EIO, std::string("SetupDiGetClassDevs(HID) failed: ") + e.what());
  }
  const std::uint16_t vid = static_cast<std::uint16_t>(std::stoi(std::string(TALVENOR_VID), nullptr, 16));
  const std::uint16_t pid = static_cast<std::uint16_t>(std::stoi(std::string(COFFERON_PID), nullptr, 16));
  UsageMap out;
  for (const auto& n : nodes) {
    // The hardware id HID_DEVICE_UP:F1DC_U:xxxx of a USB node of ours.
    if (n.bus != platform::hid::HID_BUS_USB || n.vid != vid || n.pid != pid) continue;
    if (n.error != 0 || n.usage_page != MGMT_USAGE_PAGE) continue;
    if (!n.serial_number) continue;
    const std::string serial = ascii_upper(*n.serial_number);
    if (!is_serial(serial)) continue;
    const auto it = out.find(serial);
    if (it == out.end()) {
      out.emplace(serial, n.usage);
    } else if (it->second != n.usage) {
      it->second = 0;
    }
  }
  return out;
}

DeviceMap cofferon_usb_devices(platform::DeviceTree& tree, platform::hid::HidBackend& hid) {
  if (!tree.listable()) throw platform::OsError(EIO, "SetupDiGetClassDevs failed");
  const std::string want = want_fragment();
  DeviceMap devices;
  for (const auto& node : tree.nodes()) {
    if (node.kind == platform::DeviceNodeKind::hid) continue;  // the USB enumerator lists no HID nodes
    const std::string id = ascii_upper(node.instance_id);
    if (id.find(want) == std::string::npos) continue;
    const auto number = interface_number(id);
    if (!number) {
      const std::string serial = last_component(id);
      if (is_serial(serial)) devices.try_emplace(serial);
      continue;
    }
    if (node.parent_id.empty()) continue;  // no parent: skipped as a failed parent lookup
    const std::string serial = last_component(ascii_upper(node.parent_id));
    if (!is_serial(serial)) continue;
    devices[serial].classes[*number] = interface_class_name(node.interface_class);
  }
  UsageMap usages;
  try {
    usages = mgmt_usages(hid);
  } catch (const std::exception&) {
    log().log_exception(LOG_DEBUG, "usb_badges: HID usage read failed");
    return devices;
  }
  for (auto& [serial, interfaces] : devices) {
    interfaces.hid_read = true;
    if (const auto u = usages.find(serial); u != usages.end() && u->second != 0) interfaces.mgmt_usage = u->second;
  }
  return devices;
}

DeviceMap cofferon_usb_devices() {
  return cofferon_usb_devices(platform::process_device_tree(), platform::hid::process_backend());
}

void PcscCancel::cancel() {
  std::lock_guard lk(mu_);
  if (api_ && ctx_) api_->cancel(ctx_);
}

void PcscCancel::set(sc::SmartCardApi* api, sc::Context ctx) {
  std::lock_guard lk(mu_);
  api_ = api;
  ctx_ = ctx;
}

void PcscCancel::clear() { set(nullptr, 0); }

std::optional<ReaderMap> usb_reader_map(sc::SmartCardApi& api, PcscCancel* in_use) {
  sc::Context ctx = 0;
  const sc::Status rc = api.establish_context(sc::SCARD_SCOPE_SYSTEM, ctx);
  if (sc::is_no_readers(rc)) return ReaderMap{};
  if (rc != sc::SCARD_S_SUCCESS) return std::nullopt;
  struct Release {
    sc::SmartCardApi& api;
    sc::Context ctx;
    PcscCancel* in_use;
    ~Release() {
      if (in_use) in_use->clear();  // no cancel reaches a released context
      api.release_context(ctx);
    }
  } release{api, ctx, in_use};
  if (in_use) in_use->set(&api, ctx);
  std::vector<std::string> readers;
  const sc::Status lr = api.list_readers(ctx, readers);
  if (sc::is_no_readers(lr)) return ReaderMap{};
  if (lr != sc::SCARD_S_SUCCESS) return std::nullopt;
  ReaderMap out;
  for (const auto& name : readers) {
    if (core::pytext::lower(name).find(cp_presence_lock::READER_MARK) == std::string::npos) continue;
    if (cp_presence_lock::is_aux_reader(name)) continue;
    const auto serial = api.reader_parent_serial(ctx, name);
    if (serial && !serial->empty()) out.try_emplace(*serial, name);
  }
  return out;
}

std::optional<ReaderMap> usb_reader_map() { return usb_reader_map(sc::system_smartcard()); }

// ---- watcher -------------------------------------------------------------------------

struct UsbBadgeWatcher::State {
  State(BridgeSerials b, Enumerate e, ReaderMapFn r, const core::Clock& c, double p)
      : bridge_serials(std::move(b)), enumerate(std::move(e)), reader_map(std::move(r)), clock(c), poll(p) {}

  BridgeSerials bridge_serials;
  Enumerate enumerate;
  ReaderMapFn reader_map;
  const core::Clock& clock;
  double poll;

  std::mutex mu;  // guards badges, bridge_macs, answered; nothing calls out under it
  BadgeMap badges;
  std::set<std::string> bridge_macs;
  bool answered = false;

  // The polling thread's own (one poll at a time: poll_mu).
  std::mutex poll_mu;
  ReaderMap readers;
  std::optional<double> readers_at;
  Connected connected;
  Release release;
  std::map<std::string, double> released_at;
  std::map<std::string, int> missing;
  std::map<std::pair<std::string, std::string>, double> reader_since;
  bool enum_failed = false;

  PcscCancel pcsc;  // the default reader map's context while it reads

  // A stopped thread makes no further outside call.
  static bool halted(const core::StopSignal* stop) { return stop && stop->stop_requested(); }

  std::set<std::string> adopted_serials() {
    std::set<std::string> out;
    if (auto ids = bridge_serials ? bridge_serials() : std::nullopt) {
      for (const auto& id : *ids) out.insert(mac_to_serial(id));
    }
    return out;
  }

  void ensure_first_answer() {
    {
      std::lock_guard lk(mu);
      if (answered) return;
    }
    BadgeMap found;
    try {
      const DeviceMap devices = enumerate ? enumerate().value_or(DeviceMap{}) : DeviceMap{};
      const auto bridges = adopted_serials();
      for (const auto& [serial, interfaces] : devices) {
        if (bridges.contains(serial) || looks_like_bridge(interfaces) != false) continue;
        if (auto mac = serial_to_mac(serial)) found.emplace(*mac, "");
      }
    } catch (...) {
      log().log_exception(LOG_DEBUG, "usb_badges: first enumeration failed");
      return;
    }
    std::lock_guard lk(mu);
    if (!answered) {
      badges = std::move(found);
      answered = true;
    }
  }

  void release_from_bridge(const BadgeMap& now_badges, double now, const core::StopSignal* stop) {
    if (!connected || !release || halted(stop)) return;
    std::map<std::string, std::string> linked;
    try {
      if (auto got = connected()) {
        for (const auto& [mac, slot] : *got) {
          std::string key = mac;
          std::replace(key.begin(), key.end(), '-', ':');
          linked[core::pytext::upper(key)] = slot;
        }
      }
    } catch (...) {
      log().log_exception(LOG_DEBUG, "usb_badges: connected read failed");
      return;
    }
    for (const auto& [mac, reader] : now_badges) {
      std::string key = mac;
      if (!linked.contains(key)) {
        key = reversed_mac(mac);
        if (!linked.contains(key)) continue;
      }
      if (auto last = released_at.find(mac); last != released_at.end() && now - last->second < RELEASE_RETRY_SEC) {
        continue;
      }
      if (halted(stop)) return;
      released_at[mac] = now;
      log().info(
          "usb_badges: %s is plugged in by USB AND linked to the bridge (%s slot) -- releasing the BLE link so Windows "
          "sees one card through one reader",
          mac, linked[key]);
      try {
        const ReleaseResult r = release(key);
        if (r.ok) {
          log().info("usb_badges: release of %s %s", mac, "done");
        } else {
          log().info("usb_badges: release of %s %s", mac, core::pytext::format("did not complete (%s)", r.message));
        }
      } catch (...) {
        log().log_exception(LOG_WARNING, "usb_badges: releasing %s failed", mac);
      }
    }
  }

  void poll_once(const core::StopSignal* stop = nullptr) {
    std::lock_guard poll_lk(poll_mu);
    if (halted(stop)) return;
    DeviceMap devices;
    try {
      devices = enumerate ? enumerate().value_or(DeviceMap{}) : DeviceMap{};
    } catch (...) {
      if (!enum_failed) {
        log().log_exception(LOG_WARNING, "usb_badges: USB enumeration failed -- keeping the last answer");
      }
      enum_failed = true;
      return;
    }
    enum_failed = false;
    if (halted(stop)) return;

    std::set<std::string> bridges_held;
    try {
      bridges_held = adopted_serials();
    } catch (...) {
      log().log_exception(LOG_DEBUG, "usb_badges: bridge list unavailable");
    }
    std::vector<std::string> badge_serials, bridge_serials_seen;
    for (const auto& [serial, interfaces] : devices) {
      const std::optional<bool> kind = bridges_held.contains(serial) ? std::optional<bool>(true)
                                                                     : looks_like_bridge(interfaces);
      if (kind == true) bridge_serials_seen.push_back(serial);
      if (kind == false) badge_serials.push_back(serial);
    }

    const double now = seconds(clock);
    BadgeMap previous;
    {
      std::lock_guard lk(mu);
      previous = badges;
    }
    bool missing_reader = false;
    for (const auto& s : badge_serials) {
      const auto r = readers.find(s);
      if (r == readers.end() || r->second.empty()) missing_reader = true;
    }
    if (!badge_serials.empty()) {
      std::set<std::string> prev_serials;
      for (const auto& [mac, reader] : previous) prev_serials.insert(mac_to_serial(mac));
      const bool changed = std::set<std::string>(badge_serials.begin(), badge_serials.end()) != prev_serials;
      const bool due = changed || !readers_at || (missing_reader && now - *readers_at >= READER_RETRY_SEC) ||
                       now - *readers_at >= READER_REFRESH_SEC;
      if (due && halted(stop)) return;
      if (due) {
        std::optional<ReaderMap> rmap;
        try {
          rmap = reader_map ? reader_map() : std::nullopt;
        } catch (...) {
          log().log_exception(LOG_DEBUG, "usb_badges: reader map failed");
        }
        if (rmap) {
          readers.clear();
          for (const auto& [serial, name] : *rmap) readers[core::pytext::upper(serial)] = name;
          readers_at = now;
        }
      }
    }

    BadgeMap found;
    std::map<std::pair<std::string, std::string>, double> settled;
    for (const auto& serial : badge_serials) {
      const auto mac = serial_to_mac(serial);
      if (!mac) continue;
      std::string name;
      if (const auto r = readers.find(serial); r != readers.end()) name = r->second;
      if (!name.empty()) {
        const auto key = std::make_pair(serial, name);
        const auto since_it = reader_since.find(key);
        const double since = since_it != reader_since.end() ? since_it->second : now;
        settled[key] = since;
        if (now - since < READER_SETTLE_SEC) name.clear();
      }
      found[*mac] = name;
      missing.erase(*mac);
    }
    reader_since = std::move(settled);

    std::set<std::string> bridges;
    for (const auto& s : bridge_serials_seen) {
      if (auto mac = serial_to_mac(s)) bridges.insert(*mac);
    }

    for (const auto& [mac, reader] : previous) {  // ascending order (std::map)
      if (found.contains(mac)) continue;
      const int misses = (missing.contains(mac) ? missing[mac] : 0) + 1;
      if (misses < DEPART_POLLS) {
        missing[mac] = misses;
        found[mac] = reader;
      } else {
        missing.erase(mac);
        log().info("usb_badges: badge %s unplugged from USB", mac);
        released_at.erase(mac);
      }
    }
    for (const auto& [mac, reader] : found) {
      if (previous.contains(mac)) continue;
      log().info("usb_badges: badge %s plugged in by USB (reader %s)", mac, reader.empty() ? "not up yet" : reader);
    }
    for (const auto& [mac, reader] : found) {
      const auto p = previous.find(mac);
      if (p == previous.end()) continue;
      if (!reader.empty() && reader != p->second) log().info("usb_badges: badge %s reader is %s", mac, reader);
    }

    {
      std::lock_guard lk(mu);
      badges = found;
      bridge_macs = std::move(bridges);
      answered = true;
    }
    if (!found.empty()) release_from_bridge(found, now, stop);
  }

  void run(core::StopSignal& stop) {
    while (!stop.stop_requested()) {
      try {
        poll_once(&stop);
      } catch (...) {
        log().log_exception(LOG_ERROR, "usb_badges: poll failed");
      }
      if (stop.wait_for(std::chrono::duration<double>(poll))) break;
    }
  }
};

UsbBadgeWatcher::UsbBadgeWatcher(BridgeSerials bridge_serials, Enumerate enumerate_devices, ReaderMapFn reader_map,
                                 const core::Clock& clock, double poll_sec, sc::SmartCardApi* smartcard,
                                 double stop_timeout_sec)
    : state_(std::make_shared<State>(
          std::move(bridge_serials),
          enumerate_devices ? std::move(enumerate_devices)
                            : Enumerate([]() -> std::optional<DeviceMap> { return cofferon_usb_devices(); }),
          std::move(reader_map), clock, poll_sec)),
      stop_timeout_sec_(std::max(0.0, stop_timeout_sec)) {
  if (!state_->reader_map) {
    // The state owns this callable, so the raw pointer never outlives it.
    State* state = state_.get();
    sc::SmartCardApi* api = smartcard ? smartcard : &sc::system_smartcard();
    state_->reader_map = [state, api] { return usb_reader_map(*api, &state->pcsc); };
  }
}

namespace {

std::chrono::steady_clock::duration steady(double seconds) {
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(std::max(0.0, seconds)));
}

}  // namespace

void UsbBadgeWatcher::join_until(std::vector<Run>& runs, std::chrono::steady_clock::time_point deadline) {
  std::erase_if(runs, [&](Run& r) {
    const auto left = deadline - std::chrono::steady_clock::now();
    return r.thread.join_for(std::max(left, std::chrono::steady_clock::duration::zero()));
  });
}

UsbBadgeWatcher::~UsbBadgeWatcher() {
  std::vector<Run> runs;
  {
    std::lock_guard lk(thread_mu_);
    if (thread_) runs.push_back(std::move(*thread_));
    thread_.reset();
    for (auto& r : old_) runs.push_back(std::move(r));
    old_.clear();
  }
  for (auto& r : runs) r.stop->request_stop();
  // Joined outside thread_mu_, in short steps: a PC/SC call that began after
  // a cancel is cancelled again.
  const auto deadline = std::chrono::steady_clock::now() + steady(stop_timeout_sec_);
  for (;;) {
    state_->pcsc.cancel();
    join_until(runs, std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(50)));
    if (runs.empty() || std::chrono::steady_clock::now() >= deadline) break;
  }
  for (auto& r : runs) {
    // Still inside an outside call: it holds the state by shared pointer
    // and stops after that call.
    log().warning("usb_badges: poll thread still busy after %.1f s; left to end on its own", stop_timeout_sec_);
    r.thread.detach();
  }
}

void UsbBadgeWatcher::set_releaser(Connected connected, Release release) {
  std::lock_guard lk(state_->poll_mu);
  state_->connected = std::move(connected);
  state_->release = std::move(release);
}

void UsbBadgeWatcher::start() {
  std::lock_guard lk(thread_mu_);
  if (thread_) return;
  // A stop that timed out left its thread inside a poll: let it finish
  // first, within the stop time-out, so that one polling loop runs at a
  // time. One still running after that never polls again (its own stop).
  join_until(old_, std::chrono::steady_clock::now() + steady(stop_timeout_sec_));
  auto state = state_;
  auto stop = std::make_shared<core::StopSignal>(state->clock);
  core::NamedThread thread("CpUsbBadges", [state, stop] { state->run(*stop); });
  thread_.emplace(Run{std::move(stop), std::move(thread)});
}

void UsbBadgeWatcher::stop(double timeout_sec) {
  std::lock_guard lk(thread_mu_);
  if (!thread_) return;
  Run run = std::move(*thread_);
  thread_.reset();
  run.stop->request_stop();
  state_->pcsc.cancel();
  if (!run.thread.join_for(steady(timeout_sec))) old_.push_back(std::move(run));
}

BadgeMap UsbBadgeWatcher::badges() {
  state_->ensure_first_answer();
  std::lock_guard lk(state_->mu);
  return state_->badges;
}

std::set<std::string> UsbBadgeWatcher::macs() {
  state_->ensure_first_answer();
  std::lock_guard lk(state_->mu);
  std::set<std::string> out;
  for (const auto& [mac, reader] : state_->badges) out.insert(mac);
  return out;
}

bool UsbBadgeWatcher::has(std::optional<std::string_view> mac) {
  if (!mac || mac->empty()) return false;
  state_->ensure_first_answer();
  std::string key(*mac);
  std::replace(key.begin(), key.end(), '-', ':');
  key = core::pytext::upper(key);
  std::lock_guard lk(state_->mu);
  return state_->badges.contains(key);
}

std::set<std::string> UsbBadgeWatcher::bridge_macs() {
  std::lock_guard lk(state_->mu);
  return state_->bridge_macs;
}

void UsbBadgeWatcher::poll_once() { state_->poll_once(); }

// ---- installation -----------------------------------------------------------------------

std::set<std::string> adopted(const std::vector<Json>& entries) {
  std::set<std::string> out;
  for (const Json& entry : entries) {
    if (entry.is_null() || (entry.is_object() && entry.empty())) continue;
    if (!entry.is_object()) throw std::invalid_argument("bridge entry is not a map");
    const auto info = entry.find("info");
    if (info == entry.end() || info->is_null() || (info->is_object() && info->empty())) continue;
    if (!info->is_object()) throw std::invalid_argument("bridge info is not a map");
    const auto id = info->find("device_id");
    if (id == info->end() || id->is_null()) continue;
    // Empty and zero count as absent (false, 0, 0.0, "", [], {}).
    if ((id->is_boolean() && !id->get<bool>()) || (id->is_number() && id->get<double>() == 0.0) ||
        (id->is_string() && id->get_ref<const std::string&>().empty()) ||
        ((id->is_array() || id->is_object()) && id->empty())) {
      continue;
    }
    out.insert(id->is_string() ? id->get<std::string>() : core::pytext::str(core::pytext::PyValue(*id)));
  }
  return out;
}

std::shared_ptr<UsbBadgeWatcher> install(const InstallTargets& targets, const WatcherSources& sources) {
  auto snapshot = targets.connected_bridges;
  UsbBadgeWatcher::BridgeSerials bridge_serials = [snapshot]() -> std::optional<std::set<std::string>> {
    return adopted(snapshot ? snapshot() : std::vector<Json>{});
  };
  auto watcher = std::make_shared<UsbBadgeWatcher>(std::move(bridge_serials), sources.enumerate_devices,
                                                   sources.reader_map,
                                                   sources.clock ? *sources.clock : core::system_clock(), POLL_SEC,
                                                   sources.smartcard);
  if (targets.connected_macs && targets.release_from_bridge) {
    watcher->set_releaser(targets.connected_macs, targets.release_from_bridge);
  }
  // The queries hold the watcher weakly: the server owns it, and a query
  // after the server is gone answers nothing.
  std::weak_ptr<UsbBadgeWatcher> weak = watcher;
  auto badges = [weak]() -> BadgeMap {
    auto w = weak.lock();
    return w ? w->badges() : BadgeMap{};
  };
  if (targets.set_usb_source) targets.set_usb_source(badges);
  if (targets.set_usb_check) {
    targets.set_usb_check([weak](std::string_view mac) {
      auto w = weak.lock();
      return w && w->has(mac);
    });
  }
  if (targets.set_server_watcher) targets.set_server_watcher(watcher);
  if (targets.set_usb_readers) targets.set_usb_readers(badges);
  return watcher;
}

}  // namespace talvenor::logon::cp_usb_badges

#include "bridge/bridge_slots.h"

#include <algorithm>
#include <chrono>

#include "core/logging.h"

namespace talvenor::bridge::bridge_slots {

namespace {

core::logging::Logger& log() {
  static core::logging::Logger& l = core::logging::get_logger("talvenor_durer.bridge_slots");
  return l;
}

std::string upper_hex(std::string_view bytes) {
  static constexpr char DIGITS[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    out.push_back(DIGITS[b >> 4]);
    out.push_back(DIGITS[b & 0x0F]);
  }
  return out;
}

void sort_by_slot(SlotEntries& entries) {
  std::stable_sort(entries.begin(), entries.end(),
                   [](const SlotEntry& a, const SlotEntry& b) { return a.slot < b.slot; });
}

// Whether the two lists differ in length, order, or any entry's slot, kind,
// state or MAC; RSSI and badge-link do not count.
bool differs(const SlotEntries& before, const SlotEntries& after) {
  if (before.size() != after.size()) return true;
  for (std::size_t i = 0; i < before.size(); ++i) {
    const SlotEntry& a = before[i];
    const SlotEntry& b = after[i];
    if (a.slot != b.slot || a.kind != b.kind || a.state != b.state || a.mac != b.mac) return true;
  }
  return false;
}

Picture::iterator find_bridge(Picture& picture, std::string_view id) {
  return std::find_if(picture.begin(), picture.end(), [&](const auto& p) { return p.first == id; });
}

}  // namespace

Json SlotEntry::to_json() const {
  Json j = Json::object();
  j["slot"] = slot;
  j["kind"] = kind;
  j["state"] = state;
  j["mac"] = mac;
  j["rssi"] = rssi ? Json(*rssi) : Json(nullptr);
  j["badgelink"] = badgelink;
  return j;
}

std::string_view legacy_kind(std::int64_t slot) { return slot == 0 ? "primary" : "secondary"; }

SlotEntries slot_dicts(const std::vector<devices::SlotInfo>& slots) {
  SlotEntries out;
  out.reserve(slots.size());
  for (const devices::SlotInfo& s : slots) {
    if (s.state != devices::SLOT_STATE_CONNECTING && s.state != devices::SLOT_STATE_UP) continue;
    SlotEntry e;
    e.slot = s.index;
    e.kind = s.extended() ? "extended" : std::string(legacy_kind(s.index));
    e.state = s.state == devices::SLOT_STATE_UP ? "up" : "connecting";
    e.mac = upper_hex(s.mac);
    if (s.rssi_dbm != 0) e.rssi = s.rssi_dbm;
    e.badgelink = (s.caps & TUNNEL_CAP_BADGELINK) != 0;
    out.push_back(std::move(e));
  }
  sort_by_slot(out);
  return out;
}

SlotEntries route_dicts(const std::vector<devices::RouteInfo>& routes) {
  SlotEntries out;
  out.reserve(routes.size());
  for (const devices::RouteInfo& r : routes) {
    if (!r.connected) continue;
    SlotEntry e;
    e.slot = std::int64_t{r.slot_id} - 1;
    e.kind = std::string(legacy_kind(e.slot));
    e.state = "up";
    e.mac = upper_hex(r.mac);
    out.push_back(std::move(e));
  }
  sort_by_slot(out);
  return out;
}

std::vector<ComparableEntry> _comparable(const SlotEntries& slots) {
  std::vector<ComparableEntry> out;
  out.reserve(slots.size());
  for (const SlotEntry& e : slots) out.emplace_back(e.slot, e.kind, e.state, e.mac);
  return out;
}

Json picture_json(const Picture& picture) {
  Json bridges = Json::object();
  for (const auto& [id, entries] : picture) {
    Json list = Json::array();
    for (const SlotEntry& e : entries) list.push_back(e.to_json());
    bridges[id] = std::move(list);
  }
  return bridges;
}

// ---------------------------------------------------------------- store

SlotStore::SlotStore(const core::Clock& clock) : clock_(clock) {}

void SlotStore::set_publisher(Publisher publish) {
  std::shared_ptr<const Publisher> next;
  if (publish) next = std::make_shared<const Publisher>(std::move(publish));
  std::lock_guard g(publisher_mu_);
  publish_.swap(next);
  // the old publisher (in `next`) is destroyed after the lock is released
}

double SlotStore::monotonic_s() const {
  return std::chrono::duration<double>(clock_.monotonic().time_since_epoch()).count();
}

bool SlotStore::update(std::string_view bridge_id, const SlotEntries& slots, std::optional<double> now) {
  const double t = now ? *now : monotonic_s();
  std::lock_guard g(lock_);
  bool changed = true;
  auto it = find_bridge(bridges_, bridge_id);
  if (it == bridges_.end()) {
    bridges_.emplace_back(std::string(bridge_id), slots);
  } else {
    changed = differs(it->second, slots);
    it->second = slots;  // always: the store holds the latest RSSI and capabilities
  }
  const bool stale = (t - last_sent_) >= REFRESH_SEC;
  if (!changed && !stale) return false;
  return send_locked(t, nullptr);
}

bool SlotStore::usb_update(const std::vector<std::string>& macs, std::optional<double> now) {
  SlotEntries entries;
  entries.reserve(macs.size());
  for (std::size_t i = 0; i < macs.size(); ++i) {
    SlotEntry e;
    e.slot = static_cast<std::int64_t>(i);
    e.kind = "usb";
    e.state = "up";
    e.mac = upper_hex(macs[i]);
    entries.push_back(std::move(e));
  }
  return update(USB_ID, entries, now);
}

bool SlotStore::forget(std::string_view bridge_id, std::optional<double> now) {
  const double t = now ? *now : monotonic_s();
  std::lock_guard g(lock_);
  auto it = find_bridge(bridges_, bridge_id);
  if (it == bridges_.end()) return false;
  const std::string gone = it->first;
  bridges_.erase(it);
  return send_locked(t, &gone);
}

Picture SlotStore::snapshot() const {
  std::lock_guard g(lock_);
  return bridges_;
}

void SlotStore::reset() {
  std::lock_guard g(lock_);
  bridges_.clear();
  seq_ = 0;
  last_sent_ = 0.0;
}

bool SlotStore::send_locked(double now, const std::string* gone) {
  std::shared_ptr<const Publisher> publish;
  {
    std::lock_guard g(publisher_mu_);
    publish = publish_;
  }
  if (!publish) return false;
  ++seq_;
  Json event = Json::object();
  event["bridges"] = picture_json(bridges_);
  event["seq"] = seq_;
  event["timestamp"] =
      static_cast<std::int64_t>(std::chrono::duration_cast<std::chrono::seconds>(clock_.now().time_since_epoch()).count());
  if (gone) event["gone"] = Json::array({*gone});
  try {
    (*publish)(event);
  } catch (...) {
    log().log_exception(core::logging::DEBUG, "bridge slots: not published");
    return false;
  }
  last_sent_ = now;
  return true;
}

// ---------------------------------------------------------------- process-wide store

SlotStore& store() {
  static SlotStore instance;
  return instance;
}

void set_publisher(Publisher publish) { store().set_publisher(std::move(publish)); }
bool update(std::string_view bridge_id, const SlotEntries& slots, std::optional<double> now) {
  return store().update(bridge_id, slots, now);
}
bool usb_update(const std::vector<std::string>& macs, std::optional<double> now) { return store().usb_update(macs, now); }
bool forget(std::string_view bridge_id, std::optional<double> now) { return store().forget(bridge_id, now); }
Picture snapshot() { return store().snapshot(); }
void reset() { store().reset(); }

}  // namespace talvenor::bridge::bridge_slots

// The slot store: which badges each watched bridge (and the USB pseudo-bridge)
// holds or is connecting to, reported to the console as "bridge_slots" events.
//
// An event carries the whole picture of every bridge. One goes out when a
// bridge is first seen, when the slot, kind, state or MAC of any entry changes,
// when a bridge is forgotten, and otherwise on the first update after
// REFRESH_SEC without a successful publish. RSSI and badge-link changes alone
// publish nothing; the next event carries their latest values.
//
// The store owns no thread. Every operation may run on any thread; the
// publisher runs under the store's non-reentrant lock, so events leave in
// "seq" order and a publisher must never call back into the store.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/clock.h"
#include "devices/protocol/mgmt_hid_frame.h"

namespace talvenor::bridge::bridge_slots {

using Json = nlohmann::ordered_json;

inline constexpr std::string_view EVENT_TYPE = "bridge_slots";
// Least seconds between two slot reads of one bridge (the readers' pace).
inline constexpr double POLL_SEC = 2.0;
// Seconds after the last successful publish from which an update publishes
// even though nothing changed.
inline constexpr double REFRESH_SEC = 60.0;
inline constexpr std::string_view USB_ID = "USB";
// Bit of a slot record's caps: the badge offers the badge-link tunnel.
inline constexpr std::int64_t TUNNEL_CAP_BADGELINK = 0x200;

// One occupied slot, as stored and as reported (keys in this order).
struct SlotEntry {
  std::int64_t slot = 0;      // 0 primary, 1 secondary, 2.. extended; USB: list position
  std::string kind;           // "primary", "secondary", "extended" or "usb"
  std::string state;          // "up" or "connecting"
  std::string mac;            // upper-case hex, no separators
  std::optional<std::int64_t> rssi;  // dBm; none when there is no reading
  bool badgelink = false;

  Json to_json() const;
  friend bool operator==(const SlotEntry&, const SlotEntry&) = default;
};

using SlotEntries = std::vector<SlotEntry>;
// Bridge identifier -> its entries, in the order bridges entered the store.
using Picture = std::vector<std::pair<std::string, SlotEntries>>;
// Takes one slot event; reports a failure by throwing.
using Publisher = std::function<void(const Json&)>;
// The part of an entry that decides whether a list changed.
using ComparableEntry = std::tuple<std::int64_t, std::string, std::string, std::string>;

// Name of a legacy slot position: 0 "primary", anything else "secondary".
std::string_view legacy_kind(std::int64_t slot);

// Slot records of the management protocol: connecting and up slots only,
// sorted by slot (stable).
SlotEntries slot_dicts(const std::vector<devices::SlotInfo>& slots);
// Route records of firmware without a slot list: connected routes only,
// slot = slot_id - 1, sorted by slot (stable).
SlotEntries route_dicts(const std::vector<devices::RouteInfo>& routes);
// (slot, kind, state, mac) of each entry, in list order.
std::vector<ComparableEntry> _comparable(const SlotEntries& slots);
// The picture as the "bridges" map of an event.
Json picture_json(const Picture& picture);

class SlotStore {
 public:
  // `clock` (monotonic time for the refresh interval, wall time for the
  // event stamp) must outlive the store.
  explicit SlotStore(const core::Clock& clock = core::system_clock());
  SlotStore(const SlotStore&) = delete;
  SlotStore& operator=(const SlotStore&) = delete;

  // Installs the publisher, or removes it (empty). Publishes nothing; a send
  // already under way keeps the publisher it started with.
  void set_publisher(Publisher publish);

  // `now`: monotonic seconds; none reads the store's clock.
  //
  // Stores `slots` as the bridge's list and publishes when the bridge is new,
  // its list changed, or the last successful publish is REFRESH_SEC old. True
  // exactly when this call published.
  bool update(std::string_view bridge_id, const SlotEntries& slots, std::optional<double> now = std::nullopt);
  // The USB pseudo-bridge: one "usb" entry per MAC (raw bytes), in the given
  // order, then as update().
  bool usb_update(const std::vector<std::string>& macs, std::optional<double> now = std::nullopt);
  // Removes the bridge and publishes at once with it under "gone"; false
  // (nothing sent) when it was not stored.
  bool forget(std::string_view bridge_id, std::optional<double> now = std::nullopt);
  Picture snapshot() const;
  // Empties the store, sequence and last-send time; keeps the publisher.
  void reset();

 private:
  double monotonic_s() const;
  bool send_locked(double now, const std::string* gone);

  const core::Clock& clock_;
  mutable std::mutex lock_;  // guards bridges_, seq_, last_sent_; held while publishing
  Picture bridges_;
  std::int64_t seq_ = 0;
  double last_sent_ = 0.0;
  std::mutex publisher_mu_;  // guards publish_ only; never held while publishing
  std::shared_ptr<const Publisher> publish_;
};

// The process-wide store on the system clock, created on first use.
SlotStore& store();

// The process-wide store's operations.
void set_publisher(Publisher publish);
bool update(std::string_view bridge_id, const SlotEntries& slots, std::optional<double> now = std::nullopt);
bool usb_update(const std::vector<std::string>& macs, std::optional<double> now = std::nullopt);
bool forget(std::string_view bridge_id, std::optional<double> now = std::nullopt);
Picture snapshot();
void reset();

}  // namespace talvenor::bridge::bridge_slots

// Badge arrivals: from each reading of the bridge's links, the relayed sessions of
// badges that left are dropped and badges newly in the primary slot get a relay
// key, each on a thread of its own within a fixed budget.

#include <algorithm>
#include <cstdio>
#include <exception>
#include <utility>

#include "badge/link/badgelink_durer.h"
#include "badge/link/badgelink_pairing.h"
#include "badge/link/badgelink_sessions_detail.h"
#include "badgelink/agent/durer_plugin.h"
#include "core/logging.h"
#include "devices/protocol/fido_hid_diag.h"
#include "devices/protocol/mgmt_hid.h"

namespace talvenor::badge::badgelink_sessions {

namespace bt = badgelink_transport;

namespace {

core::logging::Logger& log() { return core::logging::get_logger(LOGGER_NAME); }

constexpr std::string_view PRIMARY = "primary";

// A badge key packed big-endian into an integer: sets of keys built without an
// allocation each, in the same order as the keys' bytes.
using PackedKey = std::uint64_t;
constexpr std::size_t KEY_LEN = 6;

// The first byte ends up highest, which makes integer order equal byte order: 02 10 20 30 00 01
// becomes 0x021020300001. The key must hold at least six bytes, as no size is checked here.
PackedKey packed(const Bytes& key) {
  PackedKey k = 0;
  for (std::size_t i = 0; i < KEY_LEN; ++i) k = k << 8 | key[i];
  return k;
}

void unpack(PackedKey k, Bytes& out) {
  out.resize(KEY_LEN);
  // Fills from the last byte backwards, taking the lowest eight bits each round. The test comes
  // before the decrement, so the unsigned index stops at 0 without wrapping into the loop body.
  for (std::size_t i = KEY_LEN; i-- > 0; k >>= 8) out[i] = static_cast<std::uint8_t>(k & 0xFF);
}

// Whether a table key (always 6 bytes) is among sorted packed keys.
bool among(const std::vector<PackedKey>& sorted, const Bytes& key) {
  // The size is tested first because packed reads six bytes whatever the length.
  return key.size() == KEY_LEN && std::binary_search(sorted.begin(), sorted.end(), packed(key));
}

}  // namespace

std::string State::mode() const { return options_.mode ? options_.mode() : badgelink_durer::mode(); }

// If the pairings can't be read, the answer is no; links_changed then goes on only when there is
// an agent.
bool State::_remembers_a_badge() const {
  try {
    const bool on = options_.pairing_enabled ? options_.pairing_enabled() : badgelink_pairing::enabled();
    if (!on) return false;
    return options_.remembers_any ? options_.remembers_any() : badgelink_pairing::remembers_any();
  } catch (const std::exception&) {
    log().log_exception(core::logging::DEBUG, "badgelink: pairings unavailable");
    return false;
  }
}

void State::links_changed(const std::shared_ptr<BadgelinkBridge>& transport, const ConnectedBadges* cur) {
  // Stored before the early return, so the latest transport is kept even when the reading goes no
  // further. A transport of another type stores null.
  _relay_transport.store(std::dynamic_pointer_cast<BridgeServiceTransport>(transport));
  const bool agent = (options_.current ? options_.current() : badgelink_durer::current()) != nullptr;
  if (!agent && !_remembers_a_badge()) return;

  static const std::vector<std::pair<std::string, std::string>> none;
  const auto& items = cur ? cur->items() : none;

  // Each badge's text is read once: the primary badges' keys in the order first seen,
  // and the same keys sorted for membership. Nothing is allocated per badge.
  std::vector<PackedKey> order;
  std::vector<PackedKey> primary;
  order.reserve(items.size());
  primary.reserve(items.size());
  Bytes scratch;
  for (const auto& [mac, role] : items) {
    // Text that can't be read as an address is skipped, and so is a badge in another slot, which
    // therefore counts as gone below.
    if (role != PRIMARY || !bt::mac_text_key_into(mac, scratch)) continue;
    const PackedKey k = packed(scratch);
    // Keeps the vector sorted while dropping repeats, which the binary searches in among rely on.
    // Arrivals follow the other vector, in reading order.
    const auto at = std::lower_bound(primary.begin(), primary.end(), k);
    if (at != primary.end() && *at == k) continue;
    primary.insert(at, k);
    order.push_back(k);
  }

  // Collected under the lock and forgotten after it is released; the copied key and shared pointer
  // keep each entry valid in between.
  std::vector<std::pair<Bytes, LivePtr>> left;
  {
    std::lock_guard lock(_lock);
    for (auto it = _refused.begin(); it != _refused.end();) {
      // A refusal lasts only while its badge stays in the primary slot, so a badge that comes back
      // is judged afresh.
      it = among(primary, it->first) ? std::next(it) : _refused.erase(it);
    }
    for (const auto& [key, live] : _live) {
      // Sessions without a relay key don't depend on the bridge's slot and stay.
      if (live->relay_to && !among(primary, key)) left.emplace_back(key, live);
    }
  }
  for (const auto& [key, live] : left) forget(key, "its badge left the bridge's slot", live);

  const double now = mono();
  // One look under the lock passes over the badges that are not due; each of the
  // others is checked again and claimed on its own.
  std::vector<PackedKey> maybe_due;
  {
    std::lock_guard lock(_lock);
    for (const PackedKey k : order) {
      unpack(k, scratch);
      if (_arrival_due(scratch, now)) maybe_due.push_back(k);
    }
  }
  for (const PackedKey k : maybe_due) {
    Bytes key;
    unpack(k, key);
    {
      std::lock_guard lock(_lock);
      // Another reading may have claimed the badge since the first look. Checking and marking
      // under one lock is what keeps it to a single arrival.
      if (!_arrival_due(key, now)) continue;
      _arrivals_busy.insert(key);
      _arrivals_started[key] = now;
    }
    bool started = false;
    try {
      // The thread gets its own copies of the transport pointer and the key, since both locals may
      // be gone before it runs.
      started = _spawn([this, transport, key] { _arrive(transport, key); });
    } catch (const std::exception&) {
      started = false;
    }
    if (!started) {
      // Undone, with no retry stamp: the next reading tries again.
      {
        std::lock_guard lock(_lock);
        // A mark left behind would make _arrival_due refuse this badge from then on, as no arrival
        // would run to clear it.
        _arrivals_busy.erase(key);
        _arrivals_started.erase(key);
      }
      log().warning("badgelink: %s: no thread for its arrival; the next reading tries again", key_hex(key));
    }
  }
}

// Call with _lock held, as it reads three of the guarded tables. A relayed session or a running
// arrival rules the badge out before the stamp is looked at.
bool State::_arrival_due(const Bytes& key, double now) const {
  const auto live = _live.find(key);
  if (live != _live.end() && live->second->relay_to) return false;
  if (_arrivals_busy.count(key)) return false;
  const auto failed = _arrivals_failed.find(key);
  // Without a stamp, the default lies one full retry period before time zero, so the badge is due
  // at once.
  const double stamp = failed == _arrivals_failed.end() ? -ARRIVAL_RETRY_SEC : failed->second;
  return !(now - stamp < ARRIVAL_RETRY_SEC);
}

// Runs on the arrival's own thread. Each way out must reach the block at the end, which clears the
// busy marks and sets or clears the retry stamp.
void State::_arrive(const std::shared_ptr<BadgelinkBridge>& transport, const Bytes& key) {
  bool ok = false;
  bool busy = false;
  const double start = mono();
  std::string mac = key_hex(key);
  Plugin plugin;
  std::exception_ptr escaped;

  // The inner handlers can throw too, so the outer try holds such an exception until the marks are
  // cleared. The inner ones go from particular types to std::exception, which would otherwise take
  // them all.
  try {
    try {
      plugin = _plugin_for(key);
      if (plugin && transport) {
        std::string outcome;
        {
          const std::shared_ptr<std::timed_mutex> badge_lock = _badge_lock(key);
          // Does not wait: whoever holds the badge's lock is already dealing with it, and waiting
          // would use up the budget.
          std::unique_lock held(*badge_lock, std::try_to_lock);
          if (held.owns_lock()) {
            // Counted from the start of the arrival, so the time spent on finding the plugin is
            // part of the budget.
            const double deadline = start + ARRIVAL_BUDGET_SEC;
            auto [hid_device, bridge_id] = transport->badgelink_bridge();
            (void)bridge_id;
            if (!hid_device) throw bt::BadgeTransportError("the bridge has no HID device");
            const ClientPtr client = bt::mgmt_client(*hid_device);
            const std::optional<devices::RouteInfo> route = _route_with_caps(*client, colon_text(key), deadline);
            if (!route) throw bt::BadgeTransportError("the badge is not on the bridge's route list");
            const Bytes route_mac = bt::bytes_of(route->mac);
            // From here on log lines use the route's address reversed; a failure before this point
            // is logged under the key's text.
            mac = colon_text(Bytes(route_mac.rbegin(), route_mac.rend()));
            outcome = _handoff(plugin, transport.get(), mac, deadline, true);
          } else {
            ok = true;  // the holder sees to the badge
          }
        }
        // Still empty when there was no plugin, no transport or no free lock. The first two leave
        // ok false and so get a retry stamp, without a log line.
        if (!outcome.empty()) {
          ok = true;
          log().info("badgelink: %s arrived - relay key %s in %.0f ms", mac, outcome, (mono() - start) * 1000.0);
        }
      }
    } catch (const badgelink::durer_plugin::BadgeRetired& e) {
      log().warning("badgelink: %s arrived - %s; its logon tile is held", mac, std::string(e.what()));
      _retired_seen(key, "arrival");
    } catch (const NotBadgelink& e) {
      if (mode() == "enforce") {
        {
          std::lock_guard lock(_lock);
          _refused[key] = "not_badgelink";
        }
        log().warning("badgelink: %s arrived - %s; the organisation refuses such badges: its logon tile is held", mac,
                      std::string(e.what()));
      } else {
        log().info("badgelink: %s arrived - %s; legacy relay", mac, std::string(e.what()));
      }
    } catch (const HandoffSkipped& e) {
      log().info("badgelink: %s arrived - %s; legacy relay", mac, std::string(e.what()));
    } catch (const bt::BadgeBusy& e) {
      busy = true;
      log().info("badgelink: %s arrived - busy (%s; a prompt on its screen?); relay key handoff again in %.0f s", mac,
                 _reason(e), BUSY_RETRY_SEC);
    } catch (const std::exception& e) {
      log().info("badgelink: %s arrived - no secure relay (%s); legacy relay", mac, _reason(e));
      _ticket_refused(plugin, key, e);
      if (dynamic_cast<const badgelink::StateError*>(&e)) collect_late_release(key, transport.get());
    }
  } catch (...) {
    escaped = std::current_exception();
  }

  {
    std::lock_guard lock(_lock);
    // Marks and stamp change under one lock, so no reading can find the badge neither busy nor
    // stamped after a failure.
    _arrivals_busy.erase(key);
    _arrivals_started.erase(key);
    if (ok) {
      _arrivals_failed.erase(key);
      _refused.erase(key);
    } else if (busy) {
      // Back-dated so that only the short wait remains: if the two constants were 300 and 5, a
      // busy end at 1000 would store 705, and the badge would be due at 1005.
      _arrivals_failed[key] = mono() - ARRIVAL_RETRY_SEC + BUSY_RETRY_SEC;
    } else {
      _arrivals_failed[key] = mono();
    }
  }
  if (escaped) std::rethrow_exception(escaped);
}

bool State::arrival_pending(const MacArg& mac) const {
  Bytes key;
  try {
    key = bt::mac_key(mac);
  } catch (const std::invalid_argument&) {
    return false;
  }
  std::optional<double> scheduled;
  {
    std::lock_guard lock(_lock);
    if (_arrivals_busy.count(key)) {
      const auto it = _arrivals_started.find(key);
      if (it != _arrivals_started.end()) scheduled = it->second;
    }
  }
  // An arrival that overruns its budget is still marked busy but no longer counts as pending.
  return scheduled && mono() - *scheduled < ARRIVAL_BUDGET_SEC;
}

// ---------------------------------------------------------------- process functions

void links_changed(const std::shared_ptr<BridgeServiceTransport>& transport, const ConnectedPtr& prev,
                   const ConnectedPtr& cur) {
  (void)prev;
  // The earlier reading is not needed, since what left is worked out from the session table; a
  // null current reading counts as empty.
  instance().links_changed(transport, cur.get());
}

bool arrival_pending(const MacArg& mac) { return instance().arrival_pending(mac); }

}  // namespace talvenor::badge::badgelink_sessions

// Output of the monitor: the advertisement summary event (the only place the
// cache is aged), the periodic summary log and the other-devices frames.
#include <algorithm>

#include "bridge/bridge_advertisement_monitor.h"
#include "bridge/bridge_advertisement_monitor_log.h"
#include "core/pytext.h"

namespace talvenor::bridge {

namespace {

// Turns the cached badge samples into summary events, log lines and other-devices frames.
// _show_cache_statistics drives a publish pass: it ages the cache, gets the connection record,
// then sends either the kept empty summary or one record per cached device. Pacing, ageing and the
// per-device watermarks run on the monotonic clock, while the times inside events are wall-clock
// stamps, with a missing stamp counted as 0.0. Cache and counters are touched under mu_, which is
// released before the event handler or the log is called.
double stamp_of(const AdvSample& s) { return s.timestamp.value_or(0.0); }

// Address buffers kept from aged-out samples for new ones.
constexpr std::size_t SPARE_MACS_MAX = 1024;

}  // namespace

// ---------------------------------------------------------------- ageing

void BridgeAdvertisementMonitor::age_cache_locked(double now_mono) {
  // The caller holds mu_. Age is measured on the filing time, not on the sample's own stamp, so a
  // wall clock that jumps does not empty the cache. With a window of 60 s and now at 100 the
  // cutoff is 40: a sample filed at 39.9 goes, one at exactly 40 stays.
  const double cutoff = now_mono - cache_interval;
  std::vector<std::string> expired;
  for (auto& [key, entry] : adv_cache) {
    auto& ads = entry.advertisements;
    // Survivors move to the front in their old order. What is left behind them is valid but
    // unspecified, which is why a string's capacity is tested before its buffer is kept.
    const auto kept = std::remove_if(ads.begin(), ads.end(), [&](const AdvSample& s) { return s.received < cutoff; });
    // The moved-from tail holds the dropped samples' address buffers.
    for (auto it = kept; it != ads.end() && spare_macs_.size() < SPARE_MACS_MAX; ++it)
      if (it->mac.capacity() >= MAC_TEXT_LEN) spare_macs_.push_back(std::move(it->mac));
    ads.erase(kept, ads.end());
    // Keys are only noted here and erased in a second loop, so the walk does not change the
    // container it runs over.
    if (ads.empty()) expired.push_back(key);
  }
  for (const std::string& key : expired) {
    // The address maps are cleaned before the entry is erased, because the list of addresses lives
    // in the entry.
    if (const BadgeCacheEntry* entry = adv_cache.find(key)) {
      for (const std::string& mac : entry->mac_addresses) {
        mac_to_latest_info.erase(mac);
        mac_to_identifier.erase(mac);
        _mac_last_fetch.erase(mac);
        _mac_identity_probe.erase(mac);
      }
    }
    // The watermark leaves with the entry: if the device comes back, all its samples count as new.
    _sample_watermark.erase(key);
    adv_cache.erase(key);
  }
  // The loop above removes only addresses of expired entries, so other addresses would pile up in
  // these two maps. Past the bound they are emptied whole, not filtered.
  if (_mac_last_fetch.size() > MAC_MAP_MAX_ENTRIES) _mac_last_fetch.clear();
  if (_mac_identity_probe.size() > MAC_MAP_MAX_ENTRIES) _mac_identity_probe.clear();
  // Every address heard (phones rotate theirs) gets a parsed record; only
  // badge addresses leave with their cache entry. Past the bound, keep only
  // the records of addresses a cache entry still lists.
  if (mac_to_latest_info.size() > MAC_MAP_MAX_ENTRIES) {
    // This bound is soft: addresses still listed by a cache entry stay, even if there are more of
    // them than the limit.
    std::unordered_set<std::string> listed;
    for (const auto& [key, entry] : adv_cache) listed.insert(entry.mac_addresses.begin(), entry.mac_addresses.end());
    for (auto it = mac_to_latest_info.begin(); it != mac_to_latest_info.end();) {
      if (listed.count(it->first) == 0)
        it = mac_to_latest_info.erase(it);
      else
        ++it;
    }
  }
}

// ---------------------------------------------------------------- summary event

void BridgeAdvertisementMonitor::_show_cache_statistics() {
  // Runs before the interval test, so the other-devices frame is not tied to publish_interval; the
  // collector decides whether there is one.
  _publish_other_devices();
  const double now = wall();
  const double now_mono = mono();
  // Returning here also skips the ageing, so samples can outstay the window until the next pass
  // that gets through.
  if (now_mono - last_publish_mono_.load() < publish_interval) return;
  // Decided once per pass: the slower tick controls the table and the count line, and finish()
  // moves its mark only when it was due.
  const bool stats_tick = now_mono - last_cache_mono_.load() >= cache_interval;
  const auto lg = log();

  {
    // The lock covers the ageing alone and is released before the connection record is read, so
    // filing samples need not wait for the bridge.
    std::lock_guard lock(mu_);
    age_cache_locked(now_mono);
  }

  std::shared_ptr<const AdvJson> conn_info;
  const std::shared_ptr<MgmtHidDevice> dev = _v2_hid_device.load();
  // In v2 mode the maintenance loop reads the connections and probes the tunnels, and this pass
  // just takes the record last kept. Otherwise that loop returns, and both jobs are done here.
  if (use_v2.load() && dev) {
    conn_info = _last_conn_info.load();
  } else {
    conn_info = _read_bridge_conn_info();
    _maybe_probe_tunnel_info(conn_info.get());
  }
  const std::string id = device_id();

  bool cache_empty;
  {
    std::lock_guard lock(mu_);
    cache_empty = adv_cache.empty();
  }
  // Uses the times taken at the start of the pass, so a slow handler does not stretch the
  // interval: with an interval of 5 s, a pass begun at 100 and finished at 101 makes the next one
  // due at 105.
  const auto finish = [&] {
    last_publish_time.store(now);
    last_publish_mono_.store(now_mono);
    if (stats_tick) {
      last_cache_time.store(now);
      last_cache_mono_.store(now_mono);
    }
  };
  // empty_summary() fills the same keys separately for the case without devices, so a key added
  // here has to be added there too.
  const auto make_event = [&](std::size_t n, AdvJson devices_list) {
    AdvJson connections = _annotate_conn_info_with_tunnel(conn_info.get());
    AdvJson event;
    event["event_type"] = "ble_advertisement_summary";
    event["bridge_device_id"] = id;
    event["timestamp"] = now;
    event["interval_seconds"] = publish_interval;
    event["window_seconds"] = cache_interval;
    event["device_count"] = n;
    event["devices"] = std::move(devices_list);
    event["connections"] = std::move(connections);
    event["tunnel_info_by_mac"] = _tunnel_info_snapshot();
    return event;
  };

  if (cache_empty) {
    // An empty list is sent only while the connection is healthy; otherwise it would report that
    // no badge is near when the monitor may merely have stopped hearing.
    if (connection_healthy.load()) {
      // 0.0 stands for no suppression in progress, so the recovery line is logged once per
      // episode.
      const double episode = _suppressed_publish_episode_start.load();
      if (episode != 0.0) {
        lg.info("BLE ADV Cache [%s]: connection_healthy recovered — resuming empty-summary publishes after %.1fs of "
                "suppression",
                id, now_mono - episode);
        _suppressed_publish_episode_start.store(0.0);
        _suppressed_publish_logged_at.store(0.0);
      }
      lg.info("BLE ADV Cache [%s]: No ZR/Talvenor devices detected", id);
      if (event_handler) {
        // The handler sees the monitor's own kept event, not a fresh one; the next empty pass
        // overwrites it.
        const AdvJson& event = empty_summary(now, id, conn_info);
        try {
          lg.info("BLE ADV Cache: Publishing empty summary (no ZR/Talvenor devices) to MQTT");
          event_handler(event);
          // The handler publishes and says whether a session took it.
          console("BLE ADV Cache: Empty summary handed over for MQTT");
        } catch (const std::exception& e) {
          lg.error(std::string("BLE ADV Cache: Error publishing empty summary: ") + e.what());
        }
      }
    } else if (_suppressed_publish_episode_start.load() == 0.0) {
      // The episode and its reminders run on the monotonic clock.
      _suppressed_publish_episode_start.store(now_mono);
      // Both marks start together. Reminders move only this one, so the first comes
      // SUPPRESSED_RELOG_SEC after the start, while the duration they log still counts from the
      // start of the episode.
      _suppressed_publish_logged_at.store(now_mono);
      lg.info("BLE ADV Cache [%s]: SUPPRESSING empty-summary publishes because connection_healthy=False "
              "(consecutive_errors=%d, no_data_elapsed=%.1fs) — MQTT topic will be SILENT for this bridge until "
              "recovery",
              id, consecutive_errors.load(), now_mono - last_ad_receive_mono_.load());
    } else if (now_mono - _suppressed_publish_logged_at.load() >= SUPPRESSED_RELOG_SEC) {
      _suppressed_publish_logged_at.store(now_mono);
      lg.info("BLE ADV Cache [%s]: still SUPPRESSING empty-summary publishes (suppressed for %.1fs, "
              "consecutive_errors=%d)",
              id, now_mono - _suppressed_publish_episode_start.load(), consecutive_errors.load());
    }
    // Reached when suppressed as well, so a silent bridge keeps the same pace as a publishing one.
    finish();
    return;
  }

  // Device records, built in one walk of the cache.
  AdvJson devices_list = AdvJson::array();
  // A copy of what the console table needs, so that printing can wait until mu_ is released.
  struct TableRow {
    std::string name, identifier;
    std::vector<std::string> macs;
    std::size_t count;
    int rssi_min, rssi_max;
    double mean;
  };
  std::vector<TableRow> table;
  {
    std::lock_guard lock(mu_);
    for (const auto& [key, entry] : adv_cache) {
      const auto& ads = entry.advertisements;
      // front() and the mean below need at least one sample.
      if (ads.empty()) continue;
      int rmin = ads.front().rssi, rmax = ads.front().rssi;
      std::int64_t sum = 0;
      // The newest sample goes by its own stamp, last_received by the filing clock, and the two
      // can point to different samples. If samples filed at 10 and 11 carry stamps 500 and 400,
      // newest is the first and last_received is 11.
      const AdvSample* newest = &ads.front();
      double last_received = ads.front().received;
      for (const AdvSample& s : ads) {
        rmin = std::min(rmin, s.rssi);
        rmax = std::max(rmax, s.rssi);
        sum += s.rssi;
        if (stamp_of(s) > stamp_of(*newest)) newest = &s;
        last_received = std::max(last_received, s.received);
      }
      const double mean = static_cast<double>(sum) / static_cast<double>(ads.size());
      // Holds pointers into the entry's samples, which is sound only while mu_ keeps them in
      // place.
      std::vector<const AdvSample*> fresh;
      fresh.reserve(ads.size());
      // The watermark is the latest filing time already handled for this key. With a watermark of
      // 50, samples filed at 49 and 50 are skipped and one at 51 is taken; a key without a
      // watermark gives all its samples.
      auto wm = _sample_watermark.find(key);
      for (const AdvSample& s : ads)
        if (wm == _sample_watermark.end() || s.received > wm->second) fresh.push_back(&s);
      // Sorted by stamp so that the cut below falls on the oldest; equal stamps keep their cache
      // order.
      std::stable_sort(fresh.begin(), fresh.end(),
                       [](const AdvSample* a, const AdvSample* b) { return stamp_of(*a) < stamp_of(*b); });
      // With a cap of 100 and 130 new samples, excess is 30: the oldest 30 are left out and
      // reported as samples_dropped. The watermark set next covers them too, so they are not sent
      // in a later pass.
      const std::size_t excess = fresh.size() > _max_samples_per_publish ? fresh.size() - _max_samples_per_publish : 0;
      // On the filing clock: samples filed after a wall clock set back are new.
      _sample_watermark[key] = last_received;

      AdvJson rec;
      rec["device_identifier"] = key;
      rec["mac_addresses"] = AdvJson(std::vector<std::string>(entry.mac_addresses.begin(), entry.mac_addresses.end()));
      rec["name"] = entry.name;
      // Count, RSSI range and mean cover the whole window, while the samples list holds only what
      // is new since the last pass, so count is often the larger.
      rec["count"] = ads.size();
      rec["rssi_min"] = rmin;
      rec["rssi_max"] = rmax;
      rec["rssi_mean"] = mean;
      rec["rssi_last"] = newest->rssi;
      // A missing stamp becomes null here, but 0.0 in the samples list.
      rec["last_ts"] = newest->timestamp ? AdvJson(*newest->timestamp) : AdvJson();
      AdvJson samples = AdvJson::array();
      for (std::size_t k = excess; k < fresh.size(); ++k)
        samples.push_back(AdvJson::array({core::pytext::round(stamp_of(*fresh[k]), 3), fresh[k]->rssi}));
      rec["samples"] = std::move(samples);
      if (excess > 0) rec["samples_dropped"] = excess;
      if (entry.xq_payload) rec["xq_payload"] = devices::to_json(*entry.xq_payload);
      devices_list.push_back(std::move(rec));
      if (stats_tick)
        table.push_back(TableRow{entry.name, key, std::vector<std::string>(entry.mac_addresses.begin(), entry.mac_addresses.end()),
                                 ads.size(), rmin, rmax, mean});
    }
  }
  // Taken before devices_list is moved into the event.
  const std::size_t n = devices_list.size();

  if (stats_tick) {
    // The line is joined by hand, not by the logger's formatting, so the level is tested first to
    // save that work.
    if (lg.enabled_for(adv_monitor_log::INFO))
      lg.info("BLE ADV Cache [" + id + "]: " + std::to_string(n) + " ZR/Talvenor device(s) in last " +
              core::pytext::repr_float(cache_interval) + "s");
    if (console_) {
      const std::string eq(80, '=');
      console("");
      console(eq);
      console("BLE ADV Cache Statistics [" + id + "] - " + std::to_string(n) + " device(s)");
      console(eq);
      for (const TableRow& r : table) {
        console("Device: " + r.name);
        if (r.identifier != r.name) console("  Device ID: " + r.identifier);
        if (r.macs.size() == 1) {
          console("  MAC Address: " + r.macs.front());
        } else {
          std::string joined;
          for (std::size_t k = 0; k < r.macs.size(); ++k) joined += (k ? ", " : "") + r.macs[k];
          console("  MAC Addresses: " + joined + " (" + std::to_string(r.macs.size()) + " total)");
        }
        console("  Advertisements: " + std::to_string(r.count));
        console("  RSSI: min=" + std::to_string(r.rssi_min) + "dBm, max=" + std::to_string(r.rssi_max) +
                "dBm, mean=" + core::pytext::format("%.1f", r.mean) + "dBm");
        console("  " + std::string(78, '-'));
      }
      console(eq);
      console("");
    }
  }

  if (event_handler && n > 0) {
    AdvJson event = make_event(n, std::move(devices_list));
    try {
      lg.trace("BLE ADV Cache: Publishing summary for %d device(s) to MQTT", n);
      event_handler(event);
      // The event goes out at each publish pass, the console note only on the slower tick.
      if (stats_tick) console("BLE ADV Cache: Summary handed over for MQTT");
    } catch (const std::exception& e) {
      lg.error(std::string("BLE ADV Cache: Error publishing summary: ") + e.what());
    }
  }
  finish();
}

// Keeps one event between calls and rewrites only the parts that changed, so a bridge with nothing
// near costs little more than a new timestamp.
const AdvJson& BridgeAdvertisementMonitor::empty_summary(double now, const std::string& id,
                                                         const std::shared_ptr<const AdvJson>& conn_info) {
  EmptySummary& e = empty_summary_;
  // A null timestamp pointer means the event was not built yet. A changed id or interval also
  // forces a rebuild, since those fields are written only here.
  if (e.timestamp == nullptr || e.id != id || e.interval != publish_interval || e.window != cache_interval) {
    e.event = AdvJson();
    e.event["event_type"] = "ble_advertisement_summary";
    e.event["bridge_device_id"] = id;
    e.event["timestamp"] = now;
    e.event["interval_seconds"] = publish_interval;
    e.event["window_seconds"] = cache_interval;
    e.event["device_count"] = 0;
    e.event["devices"] = AdvJson::array();
    e.event["connections"] = nullptr;
    e.event["tunnel_info_by_mac"] = AdvJson::object();
    // The keys are all there: these slots stay where they are.
    e.timestamp = &e.event["timestamp"];
    // These pointers reach into e.event and have to be taken again whenever the event is replaced.
    e.connections = &e.event["connections"];
    e.tunnel = &e.event["tunnel_info_by_mac"];
    e.id = id;
    e.interval = publish_interval;
    e.window = cache_interval;
    // A null record is a legitimate source, so a null conn_src cannot also mean that nothing was
    // annotated yet; conn_known says that.
    e.conn_src.reset();
    e.conn_known = false;
    e.tunnel_was_empty = true;
  }
  *e.timestamp = now;
  bool tunnel_empty;
  {
    // The tunnel records have their own lock, held just for this test and released before the
    // helpers below are called.
    std::lock_guard lock(_tunnel_info->lock);
    tunnel_empty = _tunnel_info->cache.empty();
  }
  // The connections follow the bridge's record and the tunnel records.
  const bool same_source = conn_info == e.conn_src || (conn_info && e.conn_src && *conn_info == *e.conn_src);
  // The connections are also redone in the first pass after the tunnel records have gone, to clear
  // what they had added. From the pass after that, an unchanged record is left alone.
  if (!e.conn_known || !same_source || !tunnel_empty || !e.tunnel_was_empty) {
    *e.connections = _annotate_conn_info_with_tunnel(conn_info.get());
    // Holding the record keeps its address from being reused, so equal pointers do mean the same
    // record; the comparison by content is needed only when they differ.
    e.conn_src = conn_info;
    e.conn_known = true;
  }
  if (!tunnel_empty)
    *e.tunnel = _tunnel_info_snapshot();
  else if (!e.tunnel_was_empty)
    *e.tunnel = AdvJson::object();
  e.tunnel_was_empty = tunnel_empty;
  return e.event;
}

// ---------------------------------------------------------------- periodic summary log

void BridgeAdvertisementMonitor::_show_periodic_summary() {
  const double now_mono = mono();
  const double elapsed = now_mono - last_summary_mono_.load();
  if (elapsed < summary_interval) return;
  std::int64_t total;
  std::size_t unique;
  std::vector<std::string> items;
  {
    std::lock_guard lock(mu_);
    // The total runs on, but per_mac is cleared at the end of each summary, so unique counts only
    // the addresses heard since the last one.
    total = counters.total;
    unique = counters.per_mac.size();
    // Sorts pointers instead of copying the strings; they hold only while mu_ is held.
    std::vector<const std::pair<std::string, std::int64_t>*> order;
    order.reserve(counters.per_mac.size());
    for (const auto& kv : counters.per_mac) order.push_back(&kv);
    std::stable_sort(order.begin(), order.end(), [](const auto* a, const auto* b) { return a->second > b->second; });
    for (std::size_t k = 0; k < order.size() && k < 3; ++k) {
      const std::string& mac = order[k]->first;
      std::string name = "Unknown";
      // The full name wins over the short one, and an empty name counts as missing.
      if (auto it = mac_to_latest_info.find(mac); it != mac_to_latest_info.end() && it->second) {
        if (it->second->name && !it->second->name->empty())
          name = *it->second->name;
        else if (it->second->short_name && !it->second->short_name->empty())
          name = *it->second->short_name;
      }
      std::string mean = "N/A";
      // A sum of -190 over 3 readings gives -63.3dBm; an address without readings shows N/A.
      if (auto it = rssi_map.find(mac); it != rssi_map.end())
        mean = core::pytext::format("%.1f", static_cast<double>(it->second.sum) / static_cast<double>(it->second.cnt)) +
               "dBm";
      items.push_back(name + " (" + mac + "): " + std::to_string(order[k]->second) + " ads, RSSI: " + mean);
    }
  }
  // With a total of 1500, a mark of 1200 and 60 s elapsed, this is 300 new ads at 5.0/s. The time
  // really elapsed is used, not summary_interval, so a late summary still shows a true rate.
  const std::int64_t fresh = total - last_total_count.load();
  const double rate = elapsed > 0 ? static_cast<double>(fresh) / elapsed : 0.0;
  const std::string id = device_id();
  const auto lg = log();
  lg.info("BLE ADV Summary [%s]: %d new ads (%.1f/s), %d total, %d unique devices", id, fresh, rate, total, unique);
  if (!items.empty()) {
    std::string joined;
    for (std::size_t k = 0; k < items.size(); ++k) joined += (k ? " | " : "") + items[k];
    lg.info("BLE ADV Top: " + joined);
  }
  // Read once, so that the window's figure and the mark stored below agree even if the counter
  // moves meanwhile.
  const std::int64_t fetch_count = _payload_fetch_count.load();
  const std::int64_t fetches = fetch_count - _last_fetch_count_mark.load();
  const double fetch_rate = elapsed > 0 ? static_cast<double>(fetches) / elapsed : 0.0;
  lg.info("BLE ADV Fetch [%s]: %.1f fetch/s (%d this window), skipped cached=%d rssi=%d scanrsp=%d (cumulative)", id,
          fetch_rate, fetches, _payload_skip_cached.load(), _payload_skip_rssi.load(), _payload_skip_scanrsp.load());

  last_summary_time.store(wall());
  last_summary_mono_.store(now_mono);
  // Stores the total read under the lock above, so ads counted since then fall into the next
  // window.
  last_total_count.store(total);
  _last_fetch_count_mark.store(fetch_count);
  std::lock_guard lock(mu_);
  // Cleared together, so that the ranking and the mean RSSI start the next window at the same
  // point.
  counters.per_mac.clear();
  rssi_map.clear();
}

// ---------------------------------------------------------------- other devices

void BridgeAdvertisementMonitor::_observe_other(const std::string& mac, std::optional<std::int64_t> rssi,
                                                std::optional<std::int64_t> addr_type, const std::string& name,
                                                const std::string& short_name, const std::optional<std::string>& data) {
  // A failure in the collector is logged and goes no further, so it cannot disturb the handling of
  // badge packets.
  try {
    other_collector.observe(mac, rssi, adv_other::ObserveArgs{addr_type, name, short_name, data});
  } catch (...) {
    log().log_exception(adv_monitor_log::DEBUG, "adv_other: observe failed");
  }
}

void BridgeAdvertisementMonitor::_publish_other_devices() {
  try {
    // The id is handed over anew at each pass, so a changed one reaches the next frame.
    other_collector.set_bridge_device_id(*device_id_.load());
    std::optional<AdvJson> frame = other_collector.frame();
    // An empty optional means there is nothing to send. The handler runs inside the try, so its
    // failure here does not stop the summary pass that follows.
    if (frame && event_handler) event_handler(*frame);
  } catch (...) {
    log().log_exception(adv_monitor_log::DEBUG, "adv_other: publish failed");
  }
}

}  // namespace talvenor::bridge

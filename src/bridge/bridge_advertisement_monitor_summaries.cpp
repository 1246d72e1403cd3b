// Summary processing: one decoded batch of advertisement summaries becomes
// counts, RSSI sums, parsed payloads, identity locks and badge samples; the
// payload fetch policy keeps bridge traffic rare.
#include <limits>

#include "bridge/bridge_advertisement_monitor.h"
#include "bridge/bridge_advertisement_monitor_log.h"
#include "core/pytext.h"

namespace talvenor::bridge {

namespace {
// Takes a decoded batch in order: a summary passes the plausibility and RSSI filters, is counted,
// may cost one payload fetch, and ends in the badge cache or with the other-devices collector. The
// fetch decision rests on the address's last parsed record and its last fetch and probe times,
// which are read under mu_. That lock is taken in short stretches and is not held across a payload
// fetch. The cursor moves only after the loop, so an exception that leaves the batch keeps it
// where it was.
const std::string& text_or_empty(const std::optional<std::string>& s) {
  static const std::string empty;
  return s ? *s : empty;
}
std::string or_none(const std::optional<std::string>& s) { return s ? *s : std::string("None"); }
}  // namespace

// The caller holds mu_. The key is the identifier if there is one, otherwise the address. When an
// address locked to A reports B, the sample is filed under A and locked_other carries A back for
// the warning. `key` points into an argument or the identifier map, so neither may change before
// the last use.
BridgeAdvertisementMonitor::FiledSample BridgeAdvertisementMonitor::file_badge_sample_locked(
    const std::string& mac, const std::optional<std::string>& device_identifier, const std::string& device_name,
    const std::string& device_short_name, const std::optional<devices::XqPayload>& xq_payload, int rssi, double ts,
    bool want_key) {
  FiledSample out;
  const std::string* key = device_identifier && !device_identifier->empty() ? &*device_identifier : &mac;
  // The first identifier heard with an address stays its identity.
  if (device_identifier && !device_identifier->empty()) {
    auto it = mac_to_identifier.find(mac);
    if (it == mac_to_identifier.end()) {
      mac_to_identifier.emplace(mac, *device_identifier);
      out.locked_now = true;
    } else if (it->second != *device_identifier) {
      out.locked_other = it->second;
      key = &it->second;
    }
  }
  // The key text is copied only on request, as only log lines use it.
  if (want_key) out.cache_key = *key;
  BadgeCacheEntry* entry = adv_cache.find(*key);
  if (entry == nullptr) {
    entry = &adv_cache[*key];
    // A new entry falls back on the short name; a full name heard later replaces it below.
    entry->name = device_name.empty() ? device_short_name : device_name;
  }
  entry->mac_addresses.insert(mac);
  if (!device_name.empty() && entry->name != device_name) entry->name = device_name;
  // A sample without this payload leaves the one already stored.
  if (xq_payload) entry->xq_payload = xq_payload;
  entry->advertisements.push_back(AdvSample{rssi, ts, sample_mac_locked(mac), mono()});
  return out;
}

// The caller holds mu_. Takes a string from the spare pool and assigns into it, so its buffer can
// be reused instead of allocating per sample.
std::string BridgeAdvertisementMonitor::sample_mac_locked(const std::string& mac) {
  if (spare_macs_.empty()) return mac;
  std::string s = std::move(spare_macs_.back());
  spare_macs_.pop_back();
  s.assign(mac);
  return s;
}

void BridgeAdvertisementMonitor::_process_advertisement_summaries(const devices::AdvRingBatch& decoded) {
  const auto lg = log();
  const bool debug = lg.enabled_for(adv_monitor_log::DEBUG);
  const std::int64_t start_seq_ret = decoded.start_seq_ret;
  const std::int64_t entries_ret = decoded.entries_ret;
  // A v1 reply the decoder left malformed entries out of: the positions no
  // longer carry the bridge's numbers, so nothing is fetched by number and the
  // cursor passes every entry that was on the wire.
  const bool gaps = decoded.invalid_dropped > 0;
  if (entries_ret > 0) mark_ad_received();
  // The identity and cache-key lines need the cache key text; nothing else does.
  const bool want_key = debug || lg.enabled_for(adv_monitor_log::TRACE);

  for (std::size_t i = 0; i < decoded.summaries.size(); ++i) {
    const devices::AdvRingSummary& s = decoded.summaries[i];
    // An entry's number is the start plus its position: with start 20 the third summary is 22.
    // This holds only while no entry was left out.
    const std::int64_t seq = start_seq_ret + static_cast<std::int64_t>(i);
    const std::string& mac = s.addr;

    if (auto reason = implausible_adv_text(mac, s.addr_type, s.rssi)) {
      if (debug)
        lg.debug(prefix() + "dropping corrupted summary seq=" + std::to_string(seq) + " mac=" + mac +
                 " rssi=" + std::to_string(s.rssi) + " addr_type=" + std::to_string(s.addr_type) + ": " + *reason);
      // Implausible summaries leave before the counters, but the cursor still passes them at the
      // end.
      continue;
    }
    const std::optional<std::int64_t> floor = _harvest_rssi_floor();
    // The floor itself passes: with -80, a summary at -81 is skipped and one at -80 is kept.
    if (floor && s.rssi < *floor) {
      ++_payload_skip_rssi;
      continue;
    }
    if (debug) {
      try {
        lg.debug(prefix() + "Summary seq=" + std::to_string(seq) + " mac=" + mac + " rssi=" + std::to_string(s.rssi) +
                 " addr_type=" + std::to_string(s.addr_type) + " adv_type=" + std::to_string(s.adv_type) +
                 " ch=" + std::to_string(s.ch_index) + " ts_delta_ms=" + std::to_string(s.ts_delta_ms) +
                 " raw_summary=" + core::pytext::repr(core::pytext::PyValue(devices::to_json(s))));
      } catch (...) {
      }
    }

    bool had_cached_info = false;
    ParsedAdPtr cached;
    // Minus infinity makes an address without a recorded time count as long overdue.
    double last_fetch = -std::numeric_limits<double>::infinity();
    double last_probe = -std::numeric_limits<double>::infinity();
    {
      std::lock_guard lock(mu_);
      ++counters.total;
      ++counters.per_mac[mac];
      RssiAccumulator& acc = rssi_map[mac];
      acc.sum += s.rssi;
      acc.cnt += 1;
      if (auto it = mac_to_latest_info.find(mac); it != mac_to_latest_info.end()) {
        had_cached_info = true;
        // Copying the shared pointer keeps the record alive after the lock is released, even if
        // the map entry is replaced.
        cached = it->second;
      }
      if (auto it = _mac_last_fetch.find(mac); it != _mac_last_fetch.end()) last_fetch = it->second;
      // Only a cached FIDO-looking advertiser without identity can be probed.
      if (had_cached_info && !_ad_info_has_identity(cached.get()) && _payload_looks_fido(cached.get()))
        if (auto it = _mac_identity_probe.find(mac); it != _mac_identity_probe.end()) last_probe = it->second;
    }
    const bool identity_known = _ad_info_has_identity(cached.get());
    // Monotonic: a wall clock set back would hold known addresses' payloads
    // from being fetched again.
    const double now_fetch = mono();

    ParsedAdPtr device_info = cached;
    std::optional<std::string> payload_data;
    if (!gaps) {
      bool skip_fetch = true;
      bool fetch_made = false;
      try {
        const bool is_scan_rsp = (s.adv_type & 8) != 0;
        // Scan responses of an identified device are skipped however old the last fetch is.
        const bool skip_scanrsp = is_scan_rsp && identity_known;
        bool probe = false;
        if (skip_scanrsp) {
          ++_payload_skip_scanrsp;
        } else {
          // With a 30 s interval, a cached address fetched at 0 s is throttled at 10 s and fetched
          // again at 30 s.
          const bool throttled = had_cached_info && now_fetch - last_fetch < _payload_refetch_interval;
          // A probe gets past the throttle for a cached FIDO-looking advertiser without identity.
          // It has its own timestamp, so it too happens at most once per interval.
          probe = !identity_known && had_cached_info && _payload_looks_fido(cached.get()) &&
                  now_fetch - last_probe >= _payload_refetch_interval;
          skip_fetch = throttled && !probe;
        }
        if (skip_fetch) {
          // skip_fetch is still true for a skipped scan response, so this test keeps it from being
          // counted twice.
          if (!skip_scanrsp) ++_payload_skip_cached;
        } else {
          payload_data = _fetch_payload_bytes(seq);
          fetch_made = true;
          ++_payload_fetch_count;
          std::lock_guard lock(mu_);
          // A fetch that throws does not get here: it leaves no throttle time and, with fetch_made
          // still false, counts as no miss.
          _mac_last_fetch[mac] = now_fetch;
          if (probe) _mac_identity_probe[mac] = now_fetch;
        }
        if (payload_data && !payload_data->empty()) {
          std::optional<devices::ParsedAdvertisement> parsed = devices::parse_ad_structures(*payload_data, mac);
          // A payload that parses to nothing still yields an empty record, which makes the address
          // cached and so throttled.
          auto ad_info = std::make_shared<const devices::ParsedAdvertisement>(
              parsed ? std::move(*parsed) : devices::ParsedAdvertisement{});
          if (debug) {
            try {
              lg.debug(prefix() + "ad_info seq=" + std::to_string(seq) + " mac=" + mac + " name=" + or_none(ad_info->name) +
                       " short_name=" + or_none(ad_info->short_name) +
                       " device_identifier=" + or_none(ad_info->device_identifier));
            } catch (...) {
            }
          }
          // A payload that says nothing about identity never replaces one that did.
          if (_ad_info_has_identity(ad_info.get()) || !identity_known) {
            {
              std::lock_guard lock(mu_);
              mac_to_latest_info[mac] = ad_info;
            }
            device_info = ad_info;
          }
          _consecutive_payload_misses.store(0);
        }
      } catch (const std::exception& e) {
        // Path rotation has to leave the batch: the cursor stays put and the caller sees the
        // error. Other exceptions cost only this payload.
        if (is_path_rotation_error(e)) throw;
        lg.debug("Failed to fetch payload for seq " + std::to_string(seq) + ": " + e.what());
        device_info = cached;
      }
      const bool got_payload = payload_data && !payload_data->empty();
      // Only v2 fetches for addresses without a record count as misses; reaching the threshold
      // forces a rebuild of the subscription.
      if (!got_payload && fetch_made && !skip_fetch && use_v2.load() && !had_cached_info) {
        const std::int64_t misses = ++_consecutive_payload_misses;
        if (misses >= _payload_miss_threshold)
          _force_v2_resubscribe(std::to_string(misses) + " consecutive adv_payload misses on new MACs (post-wake desync)");
      }
    }

    const double ts = wall();
    // The references stay valid because device_info holds the record and the empty text is static.
    const std::string& device_name = device_info ? text_or_empty(device_info->name) : text_or_empty(std::nullopt);
    const std::string& device_short_name =
        device_info ? text_or_empty(device_info->short_name) : text_or_empty(std::nullopt);

    if (!_is_talvenor_name(device_name) && !_is_talvenor_name(device_short_name)) {
      lg.trace("BLE ADV: Filtered out advertisement for %s (name: %s, short_name: %s)", mac, device_name,
               device_short_name);
      _observe_other(mac, s.rssi, s.addr_type, device_name, device_short_name, payload_data);
      continue;
    }

    // Static empties give both branches below an lvalue to bind to, so nothing is copied.
    static const std::optional<std::string> no_identifier;
    static const std::optional<devices::XqPayload> no_xq_payload;
    // Both live in device_info, which this summary holds.
    const std::optional<std::string>& device_identifier = device_info ? device_info->device_identifier : no_identifier;
    const std::optional<devices::XqPayload>& xq_payload = device_info ? device_info->xq_payload : no_xq_payload;
    FiledSample filed;
    {
      std::lock_guard lock(mu_);
      filed = file_badge_sample_locked(mac, device_identifier, device_name, device_short_name, xq_payload, s.rssi, ts,
                                       want_key);
    }
    const std::string& cache_key = filed.cache_key;
    if (filed.locked_now && debug) lg.debug(prefix() + "Lock mac->id mapping " + mac + " -> " + *device_identifier);
    // Logged after mu_ is released, from the copy in `filed`.
    if (filed.locked_other)
      lg.warning(prefix() + "Inconsistent identifier for mac " + mac + ": locked=" + *filed.locked_other +
                 " new=" + *device_identifier + ". Using locked id.");
    if (debug) {
      try {
        lg.debug(prefix() + "cache_key=" + cache_key + " device_identifier=" + or_none(device_identifier) + " mac=" + mac);
      } catch (...) {
      }
    }
    lg.trace("BLE ADV: Cached advertisement for %s (MAC: %s, name: %s)", cache_key, mac, device_name);
  }

  // Runs for empty batches too, so publishing does not depend on traffic.
  _show_cache_statistics();

  if (entries_ret > 0) {
    const std::int64_t prev_next = next_seq.load();
    // Left-out entries count as passed: start 50 with 2 summaries and 3 dropped gives 55.
    const std::int64_t advance = entries_ret + (gaps ? decoded.invalid_dropped : 0);
    next_seq.store(start_seq_ret + advance);
    if (debug) {
      try {
        lg.debug(prefix() + "Seq advance: prev_next=" + std::to_string(prev_next) + " start_seq_ret=" +
                 std::to_string(start_seq_ret) + " entries_ret=" + std::to_string(advance) +
                 " new_next=" + std::to_string(start_seq_ret + advance));
      } catch (...) {
      }
    }
  } else if (debug) {
    try {
      lg.debug(prefix() + "No entries returned (entries_ret=0), keeping next_seq=" + std::to_string(next_seq.load()));
    } catch (...) {
    }
  }
}

}  // namespace talvenor::bridge

// Connection information of a bridge's two slots (cached with its time), and
// the tunnel-information probes of connected badges on v2 bridges.
#include "bridge/bridge_advertisement_monitor.h"
#include "core/bytes.h"
#include "bridge/bridge_advertisement_monitor_log.h"
#include "core/pytext.h"

namespace talvenor::bridge {

// ---------------------------------------------------------------- connection information

std::shared_ptr<const AdvJson> BridgeAdvertisementMonitor::_read_bridge_conn_info() {
  // Asks the bridge over HID when v2 is active and a device is held, otherwise over the debug
  // connection. Only a non-empty answer reaches the cache below, so a failed read leaves the
  // previous information and its time in place.
  try {
    const std::shared_ptr<MgmtHidDevice> dev = _v2_hid_device.load();
    std::shared_ptr<const AdvJson> info;
    if (use_v2.load() && dev) {
      info = std::make_shared<const AdvJson>(io_->read_conn_info_v1_shape(*dev, CONN_INFO_V2_TIMEOUT_SEC));
      if (info->is_null()) return nullptr;
    } else {
      const ConnectionPtr conn = connection.load();
      if (!conn) return nullptr;  // nothing to ask
      const std::optional<std::string> reply = io_->safe_call(*conn, devices::INS::BRIDGE_CONN_INFO, std::nullopt);
      const std::string payload = devices::recv_payload_from_response(reply.value_or(std::string()));
      const std::optional<devices::BridgeConnInfo> parsed = devices::parse_bridge_conn_info(payload);
      if (!parsed) return nullptr;
      info = std::make_shared<const AdvJson>(devices::to_json(*parsed));
    }
    if (info->empty()) return nullptr;
    _last_conn_info.store(info);
    _last_conn_info_time.store(wall());
    last_conn_info_mono_.store(mono());
    return info;
  } catch (const std::exception& e) {
    // Errors that classify_link_error() recognises go on to the caller, so recovery can act on
    // them. The rest become a null result, because one bad reply should not tear the link down.
    const LinkErrorKind kind = classify_link_error(e);
    if (kind != LinkErrorKind::none) {
      log().warning(prefix() + "BRIDGE_CONN_INFO " + std::string(link_error_reason(kind)) + " failure (" +
                    error_class_name(e) + ": " + e.what() + "); propagating to recovery");
      throw;
    }
    log().debug(prefix() + "BRIDGE_CONN_INFO transient failure: " + e.what());
    return nullptr;
  }
}

// Judges from the cached information alone and sends nothing to the bridge. _no_data_step() uses a
// true result to skip recovery, so missing, stale or malformed information must come out as false.
bool BridgeAdvertisementMonitor::_both_conn_slots_filled() const {
  const std::shared_ptr<const AdvJson> info = _last_conn_info.load();
  if (!info || !info->is_object() || info->empty()) return false;
  const double read_at = last_conn_info_mono_.load();
  // A time of 0.0 means no read has been stored yet. The age is taken from the monotonic clock, so
  // a change of the wall clock cannot make old information look fresh.
  if (read_at == 0.0 || mono() - read_at > CONN_INFO_FRESH_SEC) return false;
  const auto connected = [&](const char* key) {
    auto it = info->find(key);
    if (it == info->end() || !it->is_object()) return false;
    auto c = it->find("connected");
    return c != it->end() && c->is_boolean() && c->get<bool>();
  };
  return connected("primary") && connected("secondary");
}

// ---------------------------------------------------------------- tunnel information

AdvJson cbor_to_safe_json(const core::cbor::Value& value) {
  using core::cbor::Type;
  // JSON has no byte strings, tags or non-text keys, so bytes become hex, a tag is replaced by its
  // item, and null and undefined both end as null. Arrays and maps are converted recursively.
  switch (value.type()) {
    case Type::Bytes:
      return core::hex_encode(*value.as_bytes());
    case Type::Text:
      return *value.as_text();
    case Type::Unsigned:
      return *value.as_uint64();
    case Type::Negative:
      // CBOR stores a negative number as -1 minus its argument. One too low for 64 bits falls
      // through to a double and loses precision: an argument of 2^63 stands for -2^63 - 1, which
      // rounds to -2^63.
      if (auto i = value.as_int64()) return *i;
      return -1.0 - static_cast<double>(*value.integer_argument());
    case Type::Bool:
      return *value.as_bool();
    case Type::Float:
      return *value.as_double();
    case Type::Array: {
      AdvJson out = AdvJson::array();
      for (const auto& v : *value.as_array()) out.push_back(cbor_to_safe_json(v));
      return out;
    }
    case Type::Map: {
      AdvJson out = AdvJson::object();
      for (const auto& [k, v] : *value.as_map()) {
        // Keys are flattened to text, with booleans and null spelled as Python prints them.
        // Different CBOR keys can meet in one name: integer 1 and text "1" both give "1", and the
        // later entry replaces the earlier.
        std::string key;
        if (const auto* t = k.as_text()) {
          key = *t;
        } else if (auto i = k.as_int64()) {
          key = std::to_string(*i);
        } else if (auto u = k.as_uint64()) {
          key = std::to_string(*u);
        } else if (auto b = k.as_bool()) {
          key = *b ? "True" : "False";
        } else if (k.is_null()) {
          key = "None";
        } else {
          key = cbor_to_safe_json(k).dump();
        }
        out[key] = cbor_to_safe_json(v);
      }
      return out;
    }
    case Type::Tag:
      return value.as_tagged()->item ? cbor_to_safe_json(*value.as_tagged()->item) : AdvJson();
    case Type::Simple:
      return *value.as_simple();
    case Type::Null:
    case Type::Undefined:
      break;
  }
  return nullptr;
}

AdvJson tunnel_info_record(const devices::DeviceInfo& info) {
  // An absent field is written as null instead of being left out, so each record has the same set
  // of keys.
  const auto opt = [](const auto& v) { return v ? AdvJson(*v) : AdvJson(); };
  AdvJson rec;
  rec["device_id"] = opt(info.device_id);
  rec["fw_version"] = opt(info.fw_version);
  rec["hw_version"] = opt(info.hw_version);
  rec["fingerprint_templates"] = opt(info.fingerprint_templates);
  rec["battery_level"] = opt(info.battery_level);
  rec["battery_voltage_mv"] = opt(info.battery_voltage_mv);
  rec["pin_set"] = opt(info.pin_set);
  rec["api_version"] = opt(info.api_version);
  rec["api_features"] = opt(info.api_features);
  rec["raw"] = cbor_to_safe_json(core::cbor::Value(info.raw));
  return rec;
}

// Starts one worker for each connected badge not seen before that reports tunnel capabilities.
// Only the route listing runs on the calling thread; the probes, which may take until their
// time-out, run on their own threads.
void BridgeAdvertisementMonitor::_maybe_probe_tunnel_info(const AdvJson* /*conn_info*/) {
  const std::shared_ptr<MgmtHidDevice> dev = _v2_hid_device.load();
  if (!use_v2.load() || !dev) return;
  devices::RouteList routes;
  try {
    routes = io_->list_routes(*dev, LIST_ROUTES_TIMEOUT_SEC);
  } catch (...) {
    log().log_exception(adv_monitor_log::DEBUG, "tunnel probe: list_routes failed on bridge %s", device_id());
    return;
  }
  std::vector<std::string> candidates;
  if (routes) {
    for (const devices::RouteInfo& r : *routes) {
      if (!r.connected) continue;
      std::string mac_str;
      for (char c : r.mac) {
        static constexpr char HEX[] = "0123456789ABCDEF";
        // The cast to unsigned char matters: a plain char may be signed, and a byte such as 0xA4
        // would then give a negative index. Here it gives "A4", and a six-byte address gives the
        // 12 characters required below.
        mac_str.push_back(HEX[static_cast<unsigned char>(c) >> 4]);
        mac_str.push_back(HEX[static_cast<unsigned char>(c) & 0x0F]);
      }
      if (mac_str.size() != 12) continue;
      // This check comes before the address is marked as probed, so a badge whose capabilities
      // have not arrived yet is looked at again on a later call.
      if (!r.badge_caps_received) continue;
      {
        std::lock_guard lock(_tunnel_info->lock);
        // insert() reports false for an address already in the set, which makes test and mark one
        // step under the lock. A badge with no tunnel capabilities is marked too, and is therefore
        // not considered again.
        if (!_tunnel_info->probed.insert(mac_str).second) continue;
      }
      if (r.badge_tunnel_caps == 0) continue;
      candidates.push_back(std::move(mac_str));
    }
  }
  for (std::string& mac_str : candidates) {
    std::lock_guard lock(probes_mu_);
    // The address is captured by value because the candidate list is gone once this method
    // returns. The worker also uses this object, which must outlive the thread.
    probes_.emplace_back("tunnel-probe-" + mac_str, [this, mac_str] { _probe_tunnel_info_worker(mac_str); });
  }
}

void BridgeAdvertisementMonitor::_probe_tunnel_info_worker(const std::string& mac_str) {
  const std::optional<std::string> decoded = core::hex_decode(mac_str);
  if (!decoded) return;
  const std::string& mac_bytes = *decoded;
  std::optional<devices::DeviceInfo> info;
  try {
    // The device is loaded again here, since the handle may have been replaced or dropped between
    // listing the routes and this thread running.
    const std::shared_ptr<MgmtHidDevice> dev = _v2_hid_device.load();
    if (!dev) throw platform::OsError(ENODEV, "no HID device");
    info = io_->get_badge_tunnel_info(*dev, mac_bytes, TUNNEL_PROBE_TIMEOUT_SEC);
  } catch (...) {
    log().exception("tunnel info probe failed for %s on bridge %s", mac_str, device_id());
    return;
  }
  if (!info) {
    log().info("tunnel info probe: %s on bridge %s reports no tunnel caps", mac_str, device_id());
    return;
  }
  try {
    // The record is built before the lock is taken and is not changed once published, so readers
    // can share it by pointer and use it after releasing the lock.
    auto cached = std::make_shared<const AdvJson>(tunnel_info_record(*info));
    {
      std::lock_guard lock(_tunnel_info->lock);
      _tunnel_info->cache[mac_str] = cached;
    }
    log().info("tunnel info cached for %s on bridge %s: fw=%s hw=%s", mac_str, device_id(),
               core::pytext::PyValue((*cached)["fw_version"]), core::pytext::PyValue((*cached)["hw_version"]));
  } catch (...) {
    log().exception("tunnel-probe-%s ended with an error", mac_str);
  }
}

AdvJson BridgeAdvertisementMonitor::_tunnel_info_snapshot() const {
  std::vector<std::pair<std::string, TunnelInfoRecord>> copy;
  {
    std::lock_guard lock(_tunnel_info->lock);
    // Only the entries are copied under the lock; the JSON is assembled afterwards, so workers
    // storing results are not held up by it.
    copy.assign(_tunnel_info->cache.begin(), _tunnel_info->cache.end());
  }
  AdvJson out = AdvJson::object();
  for (const auto& [mac, rec] : copy) out[mac] = *rec;
  return out;
}

// Works on a copy, so the cached connection information stays as it was read. Null input gives
// null, and an empty or non-object value is returned unchanged.
AdvJson BridgeAdvertisementMonitor::_annotate_conn_info_with_tunnel(const AdvJson* conn_info) const {
  if (conn_info == nullptr || conn_info->is_null()) return nullptr;
  if (conn_info->empty() || !conn_info->is_object()) return *conn_info;
  AdvJson out = *conn_info;
  std::vector<std::pair<std::string, TunnelInfoRecord>> cache;
  {
    std::lock_guard lock(_tunnel_info->lock);
    cache.assign(_tunnel_info->cache.begin(), _tunnel_info->cache.end());
  }
  for (const char* slot_key : {"primary", "secondary"}) {
    auto it = out.find(slot_key);
    if (it == out.end() || !it->is_object() || it->empty()) continue;
    auto c = it->find("connected");
    if (c == it->end() || !c->is_boolean() || !c->get<bool>()) continue;
    std::string mac_str;
    // Brings the address into the form used for the cache keys: "a4:c1:38:0f:22:9b" becomes
    // "A4C1380F229B". A missing address leaves an empty string, and the slot gets no tunnel
    // information unless a key matches.
    if (auto m = it->find("mac_address"); m != it->end() && m->is_string())
      for (char ch : m->get<std::string>())
        if (ch != ':') mac_str.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(ch))));
    for (const auto& [mac, rec] : cache)
      if (mac == mac_str) {
        (*it)["tunnel_info"] = *rec;
        break;
      }
  }
  return out;
}

// Finished threads are moved out under the lock and joined after it is released. Running ones stay
// in the list, so the call does not wait for a probe still in progress.
std::size_t BridgeAdvertisementMonitor::_reap_probe_threads() {
  std::vector<core::NamedThread> done;
  {
    std::lock_guard lock(probes_mu_);
    for (auto it = probes_.begin(); it != probes_.end();) {
      if (!it->is_alive()) {
        done.push_back(std::move(*it));
        it = probes_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& t : done)
    if (t.joinable()) t.join();
  return done.size();
}

// Includes threads that have finished but have not yet been taken out by _reap_probe_threads().
std::size_t BridgeAdvertisementMonitor::probe_threads() const {
  std::lock_guard lock(probes_mu_);
  return probes_.size();
}

}  // namespace talvenor::bridge

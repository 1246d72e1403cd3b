// Detection of an arriving device: FIDO clearance, attempts with back-off,
// the CTAP route and the entry it makes.
#include <chrono>
#include <cmath>
#include <exception>
#include <stdexcept>

#include "core/json.h"
#include "core/pytext.h"
#include "devices/protocol/fido_gate.h"
#include "monitors/monitor_unified.h"

namespace talvenor::monitors::monitor_unified {

namespace {

using core::json::truthy;

// The text form of a field value.
std::string text_of(const Json& v) { return v.is_string() ? v.get<std::string>() : v.dump(); }

// A record that is no object and a missing key both give an empty text, so callers test just for
// emptiness. A value that is no string comes back as its JSON text: 5 gives "5", and a stored null
// gives "null", which is not empty.
template <class Key>
std::string text_field(const Json& record, const Key& name) {
  if (!record.is_object()) return {};
  const auto it = record.find(name);
  if (it == record.end()) return {};
  return text_of(*it);
}

// Record keys as strings: a lookup then compares lengths before bytes.
const std::string kUsbInstancePath = "usb_instance_path";
const std::string kUsbDevicePath = "usb_device_path";
const std::string kCtapDevicePath = "ctap_device_path";
const std::string kCcidDevicePath = "ccid_device_path";
const std::string kInterfacePaths = "interface_paths";
const std::string kCtap = "CTAP";
const std::string kCcid = "CCID";

// The value under `key`, entered (null) at the end when missing.
Json& slot(Json& record, const std::string& key) {
  if (!record.is_object()) return record[key];
  Json::object_t& obj = record.get_ref<Json::object_t&>();
  const auto it = obj.find(key);
  // The reference points into the record's own storage, which a later insertion can move, so it
  // has to be used before the next call that may add a key.
  return it != obj.end() ? it->second : obj.emplace(key, nullptr).first->second;
}

}  // namespace

Json vendor_info_json(const devices::CtapVendorInfo& info) {
  Json out = Json::object();
  for (const auto& [name, value] : info.fields) out[std::string(name)] = pcsc_cards::to_record_json(value);
  return out;
}

// Zero, a negative number and NaN all fail the comparison: there is no pause then, and the result
// is the state of the stop event. Otherwise the duration is cut to whole ticks of the clock.
bool UnifiedDeviceMonitor::sleep(double seconds) {
  if (!(seconds > 0)) return stop_event_.is_set();
  return sleeper_->sleep_for(std::chrono::duration_cast<core::Clock::Duration>(std::chrono::duration<double>(seconds)));
}

// The entry gets the same map pointer as the table, not a copy, so a path written into that map
// later shows in the record as well. A device without a map in the table gets an empty one of its
// own.
void UnifiedDeviceMonitor::attach_interface_paths(const std::string& device_id, DeviceRecord& entry,
                                                  const std::string& ctap_default) {
  InterfaceMapPtr map;
  if (const auto it = device_interface_paths.find(device_id); it != device_interface_paths.end() && it->second) {
    map = it->second;
  } else {
    map = std::make_shared<Json>(Json::object());  // private: not entered into the table
  }
  const auto ctap = map->find(kCtap);
  const auto ccid = map->find(kCcid);
  slot(entry.fields, kCtapDevicePath) = ctap != map->end() ? *ctap : Json(ctap_default);
  slot(entry.fields, kCcidDevicePath) = ccid != map->end() ? *ccid : Json("");
  slot(entry.fields, kInterfacePaths) = nullptr;  // its place; rendered from the map
  entry.interface_paths = map;
}

// The stored record updated in place, as the copying path below would
// replace it: the listing's fields over the stored ones (in their places, new
// ones appended), the stored USB paths kept, empty ones filled from the
// arrival, then the interface paths.
void UnifiedDeviceMonitor::merge_ctap_fields(const std::string& device_id, DeviceRecord& stored, Json ctap_info,
                                             const std::string& usb_instance_path, const std::string& usb_device_path,
                                             const std::string& hid_path, const std::string& event_id) {
  Json::object_t& fields = stored.fields.get_ref<Json::object_t&>();
  Json::object_t& listed = ctap_info.get_ref<Json::object_t&>();
  const auto stored_instance = fields.find(kUsbInstancePath);
  // Presence decides, not content, and it is settled before the loop adds keys. A stored empty
  // path thus still holds off the listing's path and is left for the arrival's.
  const bool keep_instance = stored_instance != fields.end();
  const bool keep_device = fields.find(kUsbDevicePath) != fields.end();

  // The line's USB path, taken before anything changes.
  const Json* instance = nullptr;
  if (keep_instance) {
    instance = &stored_instance->second;
  } else if (const auto it = listed.find(kUsbInstancePath); it != listed.end()) {
    instance = &it->second;
  }
  // A copy, because the loop moves values out of the listing and may relocate the stored fields.
  // It matches the final field: a stored 0 gives the arrival's path, or "0" when that is empty.
  // "N/A" needs the key to be in neither record and no arrival path.
  std::string usb_path;
  if (instance != nullptr && truthy(*instance)) {
    usb_path = text_of(*instance);
  } else if (!usb_instance_path.empty()) {
    usb_path = usb_instance_path;
  } else {
    usb_path = instance != nullptr ? text_of(*instance) : "N/A";
  }

  // A stored record usually holds the listing's fields in the listing's
  // order: the next place is tried before a search.
  std::size_t next = 0;
  for (auto& [key, value] : listed) {
    // A kept path leaves `next` where it is. With that path stored at place 1 and the listing
    // going on with the field at place 2, the guess misses once, the search finds 2 and `next`
    // becomes 3.
    if ((keep_instance && key == kUsbInstancePath) || (keep_device && key == kUsbDevicePath)) continue;
    auto place = fields.end();
    if (next < fields.size() && (fields.begin() + static_cast<std::ptrdiff_t>(next))->first == key) {
      place = fields.begin() + static_cast<std::ptrdiff_t>(next);
    } else {
      place = fields.find(key);
    }
    if (place != fields.end()) {
      place->second = std::move(value);
      next = static_cast<std::size_t>(place - fields.begin()) + 1;
    } else {
      // Appending may move the storage and invalidate iterators taken earlier, stored_instance
      // among them; `next` is an index and stays good.
      fields.emplace(key, std::move(value));
      next = fields.size();
    }
  }
  // An empty arrival path changes nothing, so an absent field stays absent instead of being
  // entered empty.
  const auto fill = [&fields](const std::string& key, const std::string& path) {
    const auto it = fields.find(key);
    if ((it == fields.end() || !truthy(it->second)) && !path.empty()) fields[key] = path;
  };
  // After the loop, so that a path from the listing comes before the arrival's: with none stored,
  // "hid9" listed and "ai" from the arrival, "hid9" stays.
  fill(kUsbInstancePath, usb_instance_path);
  fill(kUsbDevicePath, usb_device_path);
  attach_interface_paths(device_id, stored, hid_path);
  clog.ctap_event("Successfully processed CTAP device: " + device_id + " (USB path: " + usb_path + ")", event_id);
}

// Makes or updates the record of one listed device. A stored object is merged in place, a stored
// record of another kind goes through a copy, and an unknown device is entered anew. A listing
// that is no map throws before anything is changed.
void UnifiedDeviceMonitor::_process_ctap_device(const std::string& device_id, Json ctap_info,
                                                const std::string& usb_instance_path,
                                                const std::string& usb_device_path, const std::string& event_id) {
  if (!ctap_info.is_object()) throw std::invalid_argument("CTAP vendor info is not a map");
  // Read now, since ctap_info is moved away or has this field overwritten further down.
  // Correlating first puts the path into the table before attach_interface_paths looks there.
  const std::string hid_path = text_field(ctap_info, kUsbInstancePath);
  if (!hid_path.empty()) correlate_interface_paths(device_id, hid_path, "CTAP");

  DeviceRecord* stored = connected_devices.find(device_id);
  if (stored != nullptr && stored->fields.is_object()) {
    merge_ctap_fields(device_id, *stored, std::move(ctap_info), usb_instance_path, usb_device_path, hid_path, event_id);
    return;
  }
  DeviceRecord entry;
  if (const DeviceRecord* existing = stored) {
    Json merged = existing->fields;
    for (const auto& [key, value] : ctap_info.items()) merged[key] = value;
    for (const char* key : {"usb_instance_path", "usb_device_path"}) {
      if (existing->fields.is_object() && existing->fields.contains(key)) merged[key] = existing->fields[key];
    }
    if (!truthy(merged.value("usb_instance_path", Json())) && !usb_instance_path.empty()) {
      merged["usb_instance_path"] = usb_instance_path;
    }
    if (!truthy(merged.value("usb_device_path", Json())) && !usb_device_path.empty()) {
      merged["usb_device_path"] = usb_device_path;
    }
    entry.fields = std::move(merged);
  } else {
    // For a new device the arrival's paths replace the listing's even when they are empty; the
    // listing's own path lives on in ctap_device_path, through hid_path.
    ctap_info["usb_instance_path"] = usb_instance_path;
    ctap_info["usb_device_path"] = usb_device_path;
    entry.fields = std::move(ctap_info);
  }
  attach_interface_paths(device_id, entry, hid_path);
  const std::string usb_path =
      entry.fields.contains("usb_instance_path") ? text_of(entry.fields["usb_instance_path"]) : "N/A";
  connected_devices.set(device_id, std::move(entry));
  clog.ctap_event("Successfully processed CTAP device: " + device_id + " (USB path: " + usb_path + ")", event_id);
}

// True means that the CTAP route or a PIV probe has made the entry. False means that every attempt
// failed, or that the wait for a FIDO operation ran out or was stopped before the first attempt.
// max_retries counts the repeats: 3 allows four attempts, a negative number none.
bool UnifiedDeviceMonitor::detect_device_with_retry(const std::string& device_id, const Json& device_info,
                                                    const std::string& event_id, std::optional<int> max_retries_arg) {
  using core::pytext::repr_float;
  const int max_retries = max_retries_arg.value_or(max_detection_retries);
  const std::string usb_instance_path = text_field(device_info, "usb_instance_path");
  const std::string usb_device_path = text_field(device_info, "usb_device_path");
  const std::string id = device_id;

  if (_webauthn_monitor) {
    // The lambda holds its own reference, which keeps the object alive through the wait even if
    // the member is replaced.
    const std::shared_ptr<FidoActivity> view = _webauthn_monitor;
    const std::function<bool()> in_progress = [view] { return view->is_fido_in_progress(); };
    // The watch comes before the check because an operation can begin shortly after the arrival;
    // one that starts a second later would otherwise run alongside the listing.
    _watch_for_fido_start(in_progress, 3.0, 0.05, *clock_, sleeper_);
    if (in_progress()) {
      clog.device_event("Deferring CTAP detection for " + id + " - WebAuthN op in progress", event_id);
      devices::FidoGateOptions opts;
      opts.clock = clock_;
      opts.sleeper = sleeper_;
      if (!devices::wait_until_fido_idle(in_progress, _fido_arrival_max_wait_sec, 0.1, opts)) {
        if (exit_flag.load()) return false;  // the gate gave up for the stop: nothing to report
        clog.error_event("FIDO op still in progress after " + core::pytext::format("%.0f", _fido_arrival_max_wait_sec) +
                             "s - skipping CTAP detection for " + id + " (will retry on next poll)",
                         nullptr, event_id);
        return false;
      }
    }
  }

  for (int attempt = 0; attempt <= max_retries; ++attempt) {
    const std::string n = std::to_string(attempt);
    if (attempt > 0) {
      // The pause grows by retry_delay each time: with 1.0 the retries wait 1, 2 and 3 seconds,
      // and ctap_detection_delay is added below.
      const double delay = retry_delay * attempt;
      if (clog.verbose())
        clog.debug_event("Retry #" + n + " for device " + id + " after " + repr_float(delay) + "s delay", event_id);
      // The result is not used: a set stop event shortens the pauses but not the number of
      // attempts.
      sleep(delay);
    }
    bool found = false;
    if (attempt == 0) {
      clog.ctap_event("Immediate CTAP detection attempt for device " + id, event_id);
    } else {
      sleep(ctap_detection_delay);
      clog.ctap_event("Retry CTAP detection for device " + id + " (attempt " + n + ")", event_id);
    }
    try {
      const std::vector<devices::CtapVendorInfo> listed = ctap_list_();
      clog.ctap_event("Found " + std::to_string(listed.size()) + " CTAP devices total (attempt " + n + ")", event_id);
      for (const devices::CtapVendorInfo& info : listed) {
        // An entry without a device_id, or with one that is no text, is passed over. The
        // comparison is exact, so "s1" does not match "S1", and the first match ends the search.
        const core::cbor::Value* listed_id = info.find("device_id");
        if (listed_id == nullptr || listed_id->as_text() == nullptr || *listed_id->as_text() != id) continue;
        _process_ctap_device(id, vendor_info_json(info), usb_instance_path, usb_device_path, event_id);
        found = true;
        break;
      }
      if (found) {
        clog.ctap_event("CTAP detection successful on attempt " + n + " for device " + id, event_id);
        return true;
      }
    } catch (const std::exception& e) {
      // Covers the listing as well as the processing of a match. The attempt still goes on to the
      // PIV stage.
      clog.error_event("Error during CTAP detection attempt " + n + " for device " + id, &e, event_id);
    }

    if (smartcard_available_) {
      sleep(smartcard_reader_init_delay);
      if (attempt == 0) {
        clog.piv_event("PIV detection attempt for device " + id + " (with " + repr_float(smartcard_reader_init_delay) +
                           "s delay)",
                       event_id);
      } else {
        clog.piv_event("Retry PIV detection for device " + id + " (attempt " + n + ")", event_id);
      }
      try {
        const std::vector<pcsc_cards::Reader> readers = get_smartcard_readers(module_logger(), *pcsc_);
        const std::string count = std::to_string(readers.size());
        clog.piv_event("Found " + count + " smartcard readers (attempt " + n + ")", event_id);
        // Not an early exit: with no reader the loop below does nothing and the line about all 0
        // readers follows.
        if (readers.empty()) {
          clog.error_event("ERROR: No smartcard readers found on attempt " + n + " for device " + id, nullptr, event_id);
        } else {
          for (std::size_t i = 0; i < readers.size(); ++i) {
            if (clog.verbose()) clog.debug_event("Reader " + std::to_string(i + 1) + ": " + readers[i], event_id);
          }
        }
        for (const pcsc_cards::Reader& reader : readers) {
          if (clog.verbose()) clog.debug_event("Trying PIV detection on reader: " + reader, event_id);
          if (_try_piv_reader(reader, id, usb_instance_path, usb_device_path, event_id)) {
            found = true;
            clog.piv_event("SUCCESS: PIV detection successful on reader " + reader + " for device " + id, event_id);
            break;
          }
          if (clog.verbose())
            clog.debug_event("PIV detection failed on reader " + reader + " for device " + id, event_id);
        }
        if (found) {
          clog.piv_event("PIV detection successful on attempt " + n + " for device " + id, event_id);
          return true;
        }
        clog.error_event("ERROR: PIV detection failed on all " + count + " readers for device " + id + " (attempt " + n +
                             ")",
                         nullptr, event_id);
      } catch (const std::exception& e) {
        // A throw from the reader listing or from a probe ends this attempt, so readers not yet
        // tried wait for the next one.
        clog.error_event(
            "ERROR: Exception during PIV detection attempt " + n + " for device " + id + ": " + e.what(), &e, event_id);
      }
    }

    if (attempt < max_retries) {
      clog.error_event("ERROR: Detection attempt " + std::to_string(attempt + 1) + "/" +
                           std::to_string(max_retries + 1) + " failed for device " + id + ", will retry",
                       nullptr, event_id);
    } else {
      // Nothing is entered here; the false result leaves the basic record to the caller.
      clog.error_event("ERROR: All " + std::to_string(max_retries + 1) + " detection attempts failed for device " + id +
                           " - device will be added with basic info only",
                       nullptr, event_id);
    }
  }
  return false;
}

}  // namespace talvenor::monitors::monitor_unified

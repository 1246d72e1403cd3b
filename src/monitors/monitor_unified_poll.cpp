// The poll cycle: the CTAP listing against the device table.
#include <algorithm>
#include <cstdio>
#include <set>

#include "core/pytext.h"
#include "devices/pipe/named_pipe.h"
#include "monitors/monitor_unified.h"

namespace talvenor::monitors::monitor_unified {

namespace {

// The fields a poll compares, in the order their changes are reported.
// Strings, so that a lookup compares lengths before bytes.
const std::string COMPARED[] = {
    "fw_version",    "hw_version",     "hw_version_integer", "pin_set", "fingerprint_templates",
    "battery_level", "crash_available"};

// Python's == on JSON values: numbers and booleans by value (1, 1.0 and true are equal).
bool py_equal(const Json& a, const Json& b) {
  // Numbers and booleans are compared by value in long double, with true as 1 and false as 0, so a
  // stored 80 equals a polled 80.0 and signed or unsigned storage makes no difference.
  const bool an = a.is_number() || a.is_boolean();
  const bool bn = b.is_number() || b.is_boolean();
  auto num = [](const Json& j) {
    if (j.is_boolean()) return j.get<bool>() ? 1.0L : 0.0L;
    if (j.is_number_unsigned()) return static_cast<long double>(j.get<std::uint64_t>());
    if (j.is_number_integer()) return static_cast<long double>(j.get<std::int64_t>());
    return static_cast<long double>(j.get<double>());
  };
  // Numbers have to be settled before the type check below, because an integer and a float holding
  // the same value have different JSON types. A number against a string or null ends here as
  // unequal.
  if (an || bn) return an && bn && num(a) == num(b);
  if (a.type() != b.type()) return false;
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (!py_equal(a[i], b[i])) return false;
    }
    return true;
  }
  if (a.is_object()) {
    if (a.size() != b.size()) return false;
    for (const auto& [k, v] : a.items()) {
      // With equal sizes, finding each key of a in b proves that the key sets match. The contains
      // test comes first because reading an absent key from a const object is not allowed.
      if (!b.contains(k) || !py_equal(v, b[k])) return false;
    }
    return true;
  }
  return a == b;
}

std::string text(const Json& v) { return core::pytext::str(core::pytext::PyValue(v)); }

// The fallback covers a null map, a value that is not an object, an absent kind and an entry that
// is not a string, so callers get a plain string in each case.
std::string path_in(const InterfaceMapPtr& paths, const char* kind, const std::string& fallback) {
  if (paths && paths->is_object() && paths->contains(kind)) return (*paths)[kind].is_string() ? (*paths)[kind].get<std::string>() : fallback;
  return fallback;
}

}  // namespace

// Runs one pass: the listing is matched against connected_devices, changed and new devices are
// stored and announced, and absent ones are put into pending_removals. No record is removed here;
// _process_pending_removals does that once the grace period is over. If ctap_list_ throws, the
// exception leaves before the table is touched.
void UnifiedDeviceMonitor::_poll_cycle(int cycle) {
  const std::string n = std::to_string(cycle);
  clog.ctap_event("Polling for CTAP devices (cycle #" + n + ")...");
  const std::vector<devices::CtapVendorInfo> records = ctap_list_();
  clog.ctap_event("Poll cycle #" + n + ": Found " + std::to_string(records.size()) + " CTAP devices");
  // Collects the ids of this listing. The second half of the cycle treats each table entry not
  // found in it as absent.
  std::set<std::string> seen;

  // One poll-cycle notice: pipe (cooldown) only with a server, the handler only without one.
  auto notify = [&](const std::string& id, const std::string& change, const Json& further, const std::string& label,
                    const std::string& event_label) {
    if (named_pipe_server) {
      const double now_mono = monotonic_seconds();
      const auto last = last_pipe_notification.find(id);
      // The comparison is strict: with a cooldown of 2.0 and a last notice at 100.0, one at 101.9
      // is dropped and one at 102.0 goes out. A dropped notice is not queued, but the record was
      // stored beforehand, so the next delivered list shows the new state.
      if (last != last_pipe_notification.end() && now_mono - last->second < pipe_notification_cooldown) {
        if (clog.verbose()) clog.debug_event("PIPE: Suppressing " + label + " for " + id + " - cooldown");
        return;
      }
      // Stamped before the delivery, so a failed attempt starts the cooldown as well.
      last_pipe_notification[id] = now_mono;
      try {
        Json event{{"device_id", id},
                   {"change", change},
                   {"timestamp", std::chrono::duration<double>(clock().now().time_since_epoch()).count()}};
        // The extra fields go in last and would replace a base field of the same name.
        for (const auto& [k, v] : further.items()) event[k] = v;
        clog.state_change("PIPE: Sending " + event_label + " for device " + id + " to named pipe");
        // Rendering and delivery both sit inside the try block, so a failure in either becomes an
        // error line and the cycle goes on with the next device.
        named_pipe_server->update_devices_direct(connected_devices.render_list(), event);
        clog.state_change("PIPE: Successfully delivered " + event_label + " for device " + id + " to named pipe");
      } catch (const std::exception& e) {
        clog.error_event("PIPE: Failed to deliver " + event_label + " for device " + id + " to named pipe", &e);
      }
    } else if (event_handler) {
      // The handler gets the whole device list, but only the id and the kind of change; the extra
      // fields go to the pipe alone.
      event_handler(Json{{"connected_devices", connected_devices.render_list()}},
                    Json{{"device_id", id}, {"change", change}});
    }
  };

  for (const auto& info : records) {
    Json rec = vendor_info_json(info);  // byte strings already as text (UTF-8, else hex)
    const std::string id = rec.contains("device_id") && rec["device_id"].is_string() ? rec["device_id"].get<std::string>() : "";
    // The id is the key for the table, the pending removals and the cooldown, so a record without
    // a usable one can't be tracked.
    if (id.empty()) continue;
    // Marked before the comparison, because an unchanged device leaves the loop early and must
    // still count as present.
    seen.insert(id);
    if (const auto p = std::find_if(pending_removals.begin(), pending_removals.end(),
                                    [&](const auto& e) { return e.first == id; });
        p != pending_removals.end()) {
      // The time away is taken before the erase, which invalidates the iterator. A device missed
      // at 10.0 and back at 11.5 with a grace period of 3.0 loses its pending entry and is never
      // announced as unplugged.
      const double away = monotonic_seconds() - p->second;
      pending_removals.erase(p);
      clog.device_event("Device " + id + " reappeared in CTAP poll after " + one_decimal(away) +
                        "s - cancelling pending removal");
    }
    if (!rec.contains("interface_type")) rec["interface_type"] = "CTAP";
    const std::string path =
        rec.contains("usb_instance_path") && rec["usb_instance_path"].is_string() ? rec["usb_instance_path"].get<std::string>() : "";
    // Recorded before the lookup below, so that the map found there already holds this path.
    if (!path.empty()) correlate_interface_paths(id, path, "CTAP");
    auto paths_it = device_interface_paths.find(id);
    const InterfaceMapPtr paths = paths_it != device_interface_paths.end() && paths_it->second
                                      ? paths_it->second
                                      : std::make_shared<Json>(Json::object());

    if (const DeviceRecord* stored = connected_devices.find(id)) {
      // The compared and kept fields never include the rendered interface map:
      // a stored map is read in place, before the record is replaced.
      Json rendered;
      if (!stored->fields.is_object()) rendered = stored->render();
      // Refers to the stored fields, or to the rendered copy when they are not an object. It may
      // not be read once the record has been replaced.
      const Json& old = stored->fields.is_object() ? stored->fields : rendered;
      std::vector<std::string> changes;
      for (const std::string& f : COMPARED) {
        const auto now_it = rec.find(f);
        if (now_it == rec.end()) continue;
        const auto was_it = old.find(f);
        // A field that is absent on either side is not a change; both values have to exist and
        // differ.
        if (was_it != old.end() && !py_equal(*was_it, *now_it)) {
          changes.push_back(f + ": " + text(*was_it) + " -> " + text(*now_it));
        }
      }
      if (changes.empty()) {
        if (clog.verbose()) clog.debug_event("Device " + id + " polled - no changes");
        continue;
      }
      DeviceRecord updated;
      updated.fields = stored->fields;
      // The listing overwrites the fields it carries and leaves the others as stored. The keep
      // calls below then put back a few stored values.
      for (const auto& [k, v] : rec.items()) updated.fields[k] = v;
      auto keep = [&](const char* key, bool non_empty_only) {
        if (!old.contains(key)) return;
        // For the two USB paths an empty stored value gives way to the polled one, while
        // reader_name is put back whatever it holds.
        if (non_empty_only && !(old[key].is_string() && !old[key].get<std::string>().empty())) return;
        updated.fields[key] = old[key];
      };
      keep("usb_instance_path", true);
      keep("usb_device_path", true);
      keep("reader_name", false);
      updated.fields["ctap_device_path"] = path_in(paths, "CTAP", path);
      updated.fields["ccid_device_path"] = path_in(paths, "CCID", "");
      // The field stays null and the map hangs beside it as a shared pointer, so rendering shows
      // interfaces recorded later too.
      updated.fields["interface_paths"] = nullptr;
      updated.interface_paths = paths;
      // From here on stored and old refer to a replaced record. The notice comes after this step
      // so that the list it sends holds the new values.
      connected_devices.set(id, std::move(updated));
      std::string joined;
      for (const auto& c : changes) joined += (joined.empty() ? "" : ", ") + c;
      clog.ctap_event("Device " + id + " updated - changes: " + joined);
      Json list = Json::array();
      for (const auto& c : changes) list.push_back(c);
      notify(id, "DEVICE_UPDATED", Json{{"changes", list}}, "DEVICE_UPDATED", "DEVICE_UPDATED event");
    } else {
      DeviceRecord fresh;
      fresh.fields = rec;
      fresh.fields["ctap_device_path"] = path_in(paths, "CTAP", path);
      fresh.fields["ccid_device_path"] = path_in(paths, "CCID", "");
      fresh.fields["interface_paths"] = nullptr;
      fresh.interface_paths = paths;
      // Stored before the notice, so the list sent with PLUGGED_IN already contains the device.
      connected_devices.set(id, std::move(fresh));
      clog.ctap_event("New device detected during polling: " + id);
      notify(id, "PLUGGED_IN", Json{{"detection_method", "POLLING"}}, "PLUGGED_IN (polling)", "PLUGGED_IN event (polling)");
    }
  }

  std::vector<std::string> missing, newly_missing;
  for (const auto& entry : connected_devices.entries()) {
    const std::string& id = entry.first;
    if (seen.count(id)) continue;
    missing.push_back(id);
    // A device already pending keeps its first time. With a grace period of 3.0 and a poll every
    // 2.0 seconds, a fresh time at each poll would keep the period from ever running out.
    if (std::none_of(pending_removals.begin(), pending_removals.end(), [&](const auto& e) { return e.first == id; })) {
      newly_missing.push_back(id);
    }
  }
  const std::string grace = core::pytext::repr_float(removal_grace_period);
  if (!newly_missing.empty()) {
    clog.ctap_event("Poll cycle #" + n + ": " + std::to_string(newly_missing.size()) +
                    " device(s) not found in CTAP - deferring removal for " + grace + "s");
    for (const auto& id : newly_missing) {
      // The monotonic time is kept because the grace period is measured on that clock, which wall
      // clock changes don't move.
      pending_removals.emplace_back(id, monotonic_seconds());
      clog.device_event("Device " + id + " not found in CTAP poll - pending removal (grace period " + grace + "s)");
    }
  } else if (!missing.empty()) {
    if (clog.verbose())
      clog.debug_event("Poll cycle #" + n + ": " + std::to_string(missing.size()) +
                       " device(s) already pending removal");
  } else {
    if (clog.verbose()) clog.debug_event("Poll cycle #" + n + ": No device removals detected");
  }
  // The count still includes devices waiting for their removal to be confirmed.
  clog.poll_event("Poll cycle #" + n + " completed - " + std::to_string(connected_devices.size()) + " devices connected");
}

}  // namespace talvenor::monitors::monitor_unified

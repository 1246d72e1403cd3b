// Console commands on the agent's own bookkeeping of USB bridges: a rescan
// notice to the bridge service, forgetting one HID device path in the bridge
// device registry (so its next poll reports that bridge connected again),
// dropping one bridge from the bridge service's tables, and the registry's
// state. Device paths are bytes; the console sees them as Latin-1 text.
#include <algorithm>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "bridge/bridge_device_registry.h"
#include "core/json.h"
#include "core/logging.h"
#include "events/event_processor.h"
#include "events/event_processor_detail.h"
#include "events/remote_commands_detail.h"
#include "platform/utf8.h"

namespace talvenor::events {

namespace pd = pipeline_detail;

namespace {

// Each character as the byte of its Latin-1 code; "?" above U+00FF.
std::string latin1_bytes(const std::string& text) {
  std::string out;
  // Each decoded character becomes one byte, so the result is no longer than the input.
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const platform::utf8::Decoded d = platform::utf8::decode(text, i);
    // U+00E9 takes two bytes in the UTF-8 text and comes out as the single byte E9. U+2014 does
    // not fit a byte and becomes "?", as does an invalid sequence, so different texts can end up
    // as the same path.
    out.push_back(d.valid && d.cp <= 0xFF ? static_cast<char>(d.cp) : '?');
    // Stepping by the decoded length keeps the later bytes of a multi-byte character from being
    // read as characters of their own.
    i += d.len;
  }
  return out;
}

// The id is printed in Python's repr form, so a text id shows its quotes: the text 7 reads
// device_id='7'.
std::string no_match(const Json& device_id) { return "No connected bridge matches device_id=" + pd::py_repr(device_id); }

// The first connected bridge whose device_id equals `device_id` (null
// matches an entry without one).
std::optional<BridgeRecordView> first_match(PipelineBridgeService* bs, const Json& device_id) {
  if (!bs) return std::nullopt;
  for (BridgeRecordView& r : bs->connected_bridge_records()) {
    // An entry whose info is not an object gets a null id. The commands below refuse a falsy id
    // before they search, so they do not reach such an entry by way of null.
    const Json id = r.info.is_object() ? pd::get(r.info, "device_id") : Json();
    // This compares JSON values, not their text: the number 7 does not match "7", and case and
    // spaces count.
    if (id == device_id) return std::move(r);
  }
  return std::nullopt;
}

}  // namespace

// The result is the key that _cmd_drop_bridge_entry uses for the service's tables. Since
// exceptions end here, a failed search looks to the caller like an unknown id.
std::optional<std::string> EventProcessor::_bridge_conn_id_for(PipelineBridgeService* bs, const Json& device_id) {
  try {
    if (std::optional<BridgeRecordView> r = first_match(bs, device_id)) return r->connection_id;
  } catch (...) {
    // A failed search finds nothing.
  }
  return std::nullopt;
}

std::optional<std::string> EventProcessor::_resolve_bridge_path(PipelineBridgeService* bs, const Json& device_id) {
  try {
    const std::optional<BridgeRecordView> r = first_match(bs, device_id);
    // Only the first match is asked. If it has no connection or no path the answer is empty, even
    // when a later bridge with the same id has a path.
    if (r && r->connection) return r->connection->hid_path();
  } catch (...) {
    // A missing link of the chain, or a failed search: no path.
  }
  return std::nullopt;
}

namespace {

// A registry supplied through the dependencies takes precedence over the shared one. The caller
// gets a reference, so the registry must outlive the command.
bridge::BridgeDeviceRegistry& registry_of(const Dependencies& deps) {
  return deps.bridge_registry ? deps.bridge_registry() : bridge::bridge_device_registry::registry();
}

}  // namespace

void EventProcessor::_cmd_rescan_bridges(const Json& request_id) {
  try {
    // The local shared pointer keeps the service alive until the command ends, even if the
    // processor lets go of it meanwhile.
    const std::shared_ptr<PipelineBridgeService> bs = bridge_service();
    if (!bs) {
      _publish_ack(request_id, "rescan_bridges", "error", error_extra("Bridge service not available"));
      return;
    }
    if (!bs->has_registry_hook()) {
      _publish_ack(request_id, "rescan_bridges", "error", error_extra("No rescan method"));
      return;
    }
    // The "ok" sent after this call means that the notice was handed over without an exception; it
    // says nothing about what a rescan found.
    bs->registry_event("DEVICE_ARRIVAL", Json::object());
    pd::log().info("Bridge rescan triggered via MQTT command");
    _publish_ack(request_id, "rescan_bridges", "ok");
  } catch (...) {
    const std::string text = current_error_text();
    pd::log().error("rescan_bridges failed: %s", text);
    _publish_ack(request_id, "rescan_bridges", "error", error_extra(text));
  }
}

// A path takes precedence over an id. With a path the bridge service is not consulted, so the
// command works without one, and the id is merely echoed in the reply.
void EventProcessor::_cmd_invalidate_bridge_path(const Json& payload, const Json& request_id) {
  try {
    const Json path = pd::get(payload, "path");
    const Json device_id = pd::get(payload, "bridge_device_id");
    const bool id_given = pd::truthy(device_id);
    // Truthiness follows Python: an empty path and an id of 0 both count as not given.
    if (!pd::truthy(path) && !id_given) {
      _publish_ack(request_id, "invalidate_bridge_path", "error",
                   error_extra("one of path / bridge_device_id is required"));
      return;
    }
    std::string device_path;
    if (pd::truthy(path)) {
      // A truthy value of another type, such as 5, is thrown to the handler at the end, whose
      // reply reads "path must be text, not 'int'".
      if (!path.is_string())
        throw std::invalid_argument("path must be text, not '" + std::string(core::json::python_type_name(path)) + "'");
      device_path = latin1_bytes(path.get<std::string>());
    } else {
      const std::shared_ptr<PipelineBridgeService> bs = bridge_service();
      if (!bs) {
        _publish_ack(request_id, "invalidate_bridge_path", "error", error_extra("Bridge service not available"));
        return;
      }
      const std::optional<std::string> resolved = _resolve_bridge_path(bs.get(), device_id);
      // An unknown id, a bridge without a path and a failed search all arrive here and share one
      // message.
      if (!resolved) {
        _publish_ack(request_id, "invalidate_bridge_path", "error", error_extra(no_match(device_id)));
        return;
      }
      device_path = *resolved;
    }
    registry_of(deps_).invalidate_path(device_path);
    // The reply shows the bytes actually used, not the text received: "/dev/a" followed by U+2014
    // is answered as "/dev/a?".
    const std::string text = platform::utf8::from_latin1(device_path);
    pd::log().info("invalidate_bridge_path: invalidated %r via MQTT command", text);
    Json extra = Json::object();
    extra["path"] = text;
    // A falsy id sent along with a path is answered as null rather than echoed.
    extra["bridge_device_id"] = id_given ? device_id : Json();
    _publish_ack(request_id, "invalidate_bridge_path", "ok", extra);
  } catch (...) {
    const std::string text = current_error_text();
    pd::log().log_exception(core::logging::ERROR, "invalidate_bridge_path failed");
    _publish_ack(request_id, "invalidate_bridge_path", "error", error_extra(text));
  }
}

void EventProcessor::_cmd_drop_bridge_entry(const Json& payload, const Json& request_id) {
  try {
    const Json device_id = pd::get(payload, "bridge_device_id");
    if (!pd::truthy(device_id)) {
      _publish_ack(request_id, "drop_bridge_entry", "error", error_extra("bridge_device_id is required"));
      return;
    }
    const std::shared_ptr<PipelineBridgeService> bs = bridge_service();
    if (!bs) {
      _publish_ack(request_id, "drop_bridge_entry", "error", error_extra("Bridge service not available"));
      return;
    }
    // The lookup has to come before any removal, because it reads the connected records and its
    // result is the key for the monitor, the record and the cached metadata.
    const std::optional<std::string> cid = _bridge_conn_id_for(bs.get(), device_id);
    if (!cid) {
      _publish_ack(request_id, "drop_bridge_entry", "error", error_extra(no_match(device_id)));
      return;
    }
    // All three flags are in every "ok" reply. Each turns true only after its own step has
    // succeeded, so false covers both nothing to remove and a failed step.
    Json dropped = Json::object();
    dropped["monitor_stopped"] = false;
    dropped["persistent_handle_dropped"] = false;
    dropped["entry_popped"] = false;
    // The monitor leaves the table first and is stopped outside its guard.
    if (const std::shared_ptr<BridgeMonitorView> monitor = bs->pop_advertisement_monitor(*cid)) {
      try {
        // If this throws, the monitor is already out of the table, its flag stays false and the
        // remaining steps still run.
        monitor->stop();
        dropped["monitor_stopped"] = true;
      } catch (...) {
        pd::log().log_exception(core::logging::ERROR, "drop_bridge_entry: monitor.stop() raised");
      }
    }
    // The popped record is held locally because its connection is still needed for the path. If
    // the record vanished after the lookup, the flag stays false and the command still answers
    // "ok".
    if (const std::optional<BridgeRecordView> entry = bs->pop_connected_bridge(*cid)) {
      dropped["entry_popped"] = true;
      try {
        const std::optional<std::string> path = entry->connection ? entry->connection->hid_path() : std::nullopt;
        // Persistent connections are keyed by device path, not by connection id, so without a path
        // this step is skipped.
        if (path && bs->pop_persistent_connection(*path)) dropped["persistent_handle_dropped"] = true;
      } catch (...) {
        // A missing link of the path chain ends this step.
      }
    }
    try {
      bs->pop_connection_meta(*cid);
    } catch (...) {
      // The cache entry is only an optimisation.
    }
    pd::log().info("drop_bridge_entry: device_id=%s cid=%s dropped=%s", pd::py_str(device_id), *cid,
                   pd::py_str(dropped));
    Json extra = Json::object();
    extra["bridge_device_id"] = device_id;
    extra["connection_id"] = *cid;
    extra["dropped"] = dropped;
    _publish_ack(request_id, "drop_bridge_entry", "ok", extra);
  } catch (...) {
    const std::string text = current_error_text();
    pd::log().log_exception(core::logging::ERROR, "drop_bridge_entry failed");
    _publish_ack(request_id, "drop_bridge_entry", "error", error_extra(text));
  }
}

// The device state, the pending paths and the history are read one after another, not under one
// common lock, so a change in between can show in one part and not in another.
void EventProcessor::_cmd_registry_state(const Json& request_id) {
  try {
    bridge::BridgeDeviceRegistry& reg = registry_of(deps_);
    const bridge::RegistryState st = reg.get_state();
    Json devices = Json::array();
    for (const bridge::RegistryDeviceEntry& d : st.devices) {
      Json row = Json::object();
      row["device_path"] = d.device_path ? Json(platform::utf8::from_latin1(*d.device_path)) : Json();
      row["repr"] = d.repr;
      devices.push_back(std::move(row));
    }
    Json state = Json::object();
    state["count"] = st.count;
    state["devices"] = std::move(devices);
    std::vector<std::string> pending;
    // A failure here costs only the pending list, which is then sent empty; the rest of the reply
    // still goes out.
    try {
      // The guard covers the whole loop, since the _locked accessor is read under the registry's
      // own lock.
      std::lock_guard lock(reg.lock());
      for (const std::string& p : reg.invalidated_pending_locked()) pending.push_back(platform::utf8::from_latin1(p));
    } catch (...) {
      pending.clear();
    }
    // UTF-8 order is code point order.
    std::sort(pending.begin(), pending.end());
    Json history = Json::array();
    for (Json& e : reg.get_event_history()) history.push_back(std::move(e));
    Json extra = Json::object();
    extra["state"] = std::move(state);
    extra["invalidated_pending"] = pending;
    extra["event_history"] = std::move(history);
    _publish_ack(request_id, "registry_state", "ok", extra);
  } catch (...) {
    const std::string text = current_error_text();
    pd::log().log_exception(core::logging::ERROR, "registry_state failed");
    _publish_ack(request_id, "registry_state", "error", error_extra(text));
  }
}

}  // namespace talvenor::events

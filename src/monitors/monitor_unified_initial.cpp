// The initial device table: the USB-class query kept to the maker's devices,
// the CTAP listing, then every PC/SC reader's card; reported once as
// INITIAL_STATE.
#include <chrono>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>

#include "core/pytext.h"
#include "devices/pipe/named_pipe.h"
#include "monitors/monitor_unified.h"
#include "monitors/monitor_usb.h"

namespace talvenor::monitors::monitor_unified {

namespace sc = platform::smartcard;

namespace {

// SCARD_SCOPE_USER: each reader's probe gets a context of its own.
constexpr std::uint32_t kScopeUser = 0;

// A value as Python's str() prints it, for ids and log lines.
std::string text_of(const Json& v) { return v.is_string() ? v.get<std::string>() : core::pytext::str(core::pytext::PyValue(v)); }

// Python's truth of a JSON value.
bool truthy(const Json& v) {
  if (v.is_null()) return false;
  if (v.is_boolean()) return v.get<bool>();
  // An unsigned number too large for int64 converts to a negative one, which is still nonzero, so
  // the answer holds.
  if (v.is_number_integer() || v.is_number_unsigned()) return v.get<std::int64_t>() != 0;
  if (v.is_number_float()) return v.get<double>() != 0.0;
  if (v.is_string()) return !v.get<std::string>().empty();
  // Arrays and objects end up here; [] and {} count as false.
  return !v.empty();
}

}  // namespace

// Failures are logged and not passed on, so the CTAP and PC/SC passes run whatever happens here.
// Records stored before a failure stay in the table.
void UnifiedDeviceMonitor::initial_usb_pass() {
  clog.usb_event("Querying USB devices via PowerShell...");
  try {
    const platform::pnp::QueryOutput out = pnp_->usb_class_query();
    // Empty output is treated like a failed command, because the parser would throw on it.
    if (out.exit_code != 0 || out.output.empty()) {
      clog.error_event("PowerShell command failed with return code " + std::to_string(out.exit_code));
      return;
    }
    Json devices = Json::parse(out.output);
    if (devices.is_object()) devices = Json::array({devices});  // one device prints a lone object
    if (!devices.is_array()) throw std::invalid_argument("USB query output is not a list of devices");
    clog.usb_event("PowerShell returned " + std::to_string(devices.size()) + " USB devices");
    int filtered = 0;
    for (const Json& device : devices) {
      // This throw leaves the loop and ends the whole pass, unlike the inner try below, which
      // gives up one device and goes on.
      if (!device.is_object()) throw std::invalid_argument("USB query element is not an object");
      // An entry without a Status member is kept; just the exact text Unknown drops it.
      if (const auto status = device.find("Status"); status != device.end() && *status == "Unknown") continue;
      if (DEV_NAME_FILTER().empty()) continue;
      const auto member = device.find("InstanceId");
      // A missing InstanceId is read as empty text and left to the filter, but one that is present
      // and not a string, null included, ends the pass.
      if (member != device.end() && !member->is_string()) throw std::invalid_argument("InstanceId is not text");
      const std::string instance = member != device.end() ? member->get<std::string>() : std::string();
      if (!matches_dev_name_filter(instance)) continue;
      try {
        const auto slash = instance.rfind('\\');
        // The id is the part after the last backslash: USB\VID_1234&PID_5678\ABC123 gives ABC123.
        // Text without a backslash is used whole.
        const std::string id = slash == std::string::npos ? instance : instance.substr(slash + 1);
        DeviceRecord record;
        record.fields = Json{{"device_id", id}, {"interface_type", "unknown"}};
        connected_devices.set(id, std::move(record));
        // Counts stored entries, not distinct ids, so two entries with the same last part add 2
        // here but share one record.
        ++filtered;
        clog.usb_event("Found filtered USB device: " + id);
      } catch (const std::exception& e) {
        clog.error_event("Cannot parse device: " + (member != device.end() ? text_of(*member) : std::string("unknown")),
                         &e);
      }
    }
    clog.usb_event("Found " + std::to_string(filtered) + " devices matching filter criteria");
  } catch (const std::exception& e) {
    clog.error_event("Error getting USB devices via PowerShell", &e);
  }
}

// The try surrounds the whole loop, so one entry that throws ends the pass for those after it.
// Entries already added stay.
void UnifiedDeviceMonitor::initial_ctap_pass() {
  clog.ctap_event("Attempting to detect CTAP devices...");
  try {
    const std::vector<devices::CtapVendorInfo> entries = ctap_list_();
    clog.ctap_event("Found " + std::to_string(entries.size()) + " CTAP devices");
    for (const auto& entry : entries) {
      // Byte strings become their UTF-8 text, else lower-case hex.
      Json record = vendor_info_json(entry);
      const auto id_field = record.find("device_id");
      // Missing, null, empty or zero ids are all skipped, since the id is the table key.
      if (id_field == record.end() || !truthy(*id_field)) {
        clog.ctap_event("Found CTAP device without device_id");
        continue;
      }
      // Ids need not be text: a numeric 12345 is stored under the key "12345". The copy is made
      // before the record is moved away below.
      const std::string id = text_of(*id_field);
      // Fills in a default; a type given by the entry itself is kept.
      if (!record.contains("interface_type")) record["interface_type"] = "CTAP";
      DeviceRecord stored;
      stored.fields = std::move(record);
      connected_devices.set(id, std::move(stored));  // replaces a USB-pass record whole
      clog.ctap_event("Added CTAP device: " + id);
    }
  } catch (const std::exception& e) {
    clog.error_event("Error getting CTAP devices", &e);
  }
}

// Errors are caught at the level where work can go on: a failed listing leaves no readers to
// check, and a failing reader is logged before the next one is tried.
void UnifiedDeviceMonitor::initial_pcsc_pass() {
  if (!smartcard_available_) return;
  clog.piv_event("Attempting to detect PIV devices...");
  try {
    std::vector<pcsc_cards::Reader> readers;
    try {
      readers = get_smartcard_readers(module_logger(), *pcsc_);
    } catch (const std::exception& e) {
      clog.error_event(std::string("Failed to list smartcard readers: ") + e.what(), &e);
      // Makes the count below read 0 and the loop do nothing.
      readers.clear();
    }
    clog.piv_event("Found " + std::to_string(readers.size()) + " smartcard readers");
    for (const auto& name : readers) {
      if (clog.verbose()) clog.debug_event("Checking reader: " + name);
      try {
        sc::SmartCardApi& api = pcsc_->api();
        sc::Context handle = 0;
        // Checked before the handle is wrapped, so a context that was not established never
        // reaches SharedContext.
        if (const sc::Status s = api.establish_context(kScopeUser, handle); s != sc::SCARD_S_SUCCESS) {
          throw pcsc_cards::PcscError("SCardEstablishContext", s);
        }
        // The connection leaves the card powered when released (other
        // holders of the card keep their sessions), then drops the context.
        pcsc_cards::Card card(std::make_shared<pcsc_cards::SharedContext>(api, handle), name);
        const std::string atr = pcsc_cards::to_hex_compact(card.atr());
        if (clog.verbose()) clog.debug_event("Reader " + name + " ATR: " + atr);
        // The comparison is on hex text, so the constant must be written exactly as to_hex_compact
        // prints it. Testing the ATR first also keeps the vendor command below from being sent to
        // other makers' cards.
        if (atr != TALVENOR_PIV_ATR) {
          if (clog.verbose()) clog.debug_event("Reader " + name + " has non-Talvenor card");
          continue;
        }
        clog.piv_event("Found Talvenor PIV card in reader: " + name);
        const pcsc_cards::Answer answer = card.transmit(pcsc_cards::VENDOR_INFO_APDU);
        const Json piv = pcsc_cards::piv_info_record(pcsc_cards::decode_first_item(pcsc_cards::answer_buffer(answer)), name);
        const std::string id = piv["device_id"].get<std::string>();
        if (const DeviceRecord* existing = connected_devices.find(id)) {
          // Starts from a copy of the stored record, so fields the card does not report survive,
          // and the card's value wins where both have one. Stored {a:1, b:2} and card {b:3, c:4}
          // give {a:1, b:3, c:4}.
          DeviceRecord merged = *existing;
          for (const auto& [key, value] : piv.items()) merged.fields[key] = value;
          connected_devices.set(id, std::move(merged));
          clog.piv_event("Merged PIV info with existing CTAP info for device: " + id);
        } else {
          DeviceRecord fresh;
          fresh.fields = piv;
          connected_devices.set(id, std::move(fresh));
          clog.piv_event("Added PIV device: " + id);
        }
      } catch (const pcsc_cards::NoCardError&) {
        // An empty reader is a normal state, so it is kept out of the error log.
        if (clog.verbose()) clog.debug_event("No card in reader: " + name);
      } catch (const std::exception& e) {
        clog.error_event("Error reading PIV card from reader " + name, &e);
      }
    }
  } catch (const std::exception& e) {
    clog.error_event("Error listing smartcard readers", &e);
  }
}

void UnifiedDeviceMonitor::load_initial_state() {
  clog.state_change("Loading initial device state...");
  // Starts from an empty table, so a repeated load does not keep devices that have gone.
  connected_devices = DeviceTable();
  // The order matters: the USB pass stores bare records, the CTAP pass replaces them whole, and
  // the PC/SC pass merges into what it finds. With CTAP last, the merged card fields would be
  // lost.
  initial_usb_pass();
  initial_ctap_pass();
  initial_pcsc_pass();

  const std::string n = std::to_string(connected_devices.size());
  clog.state_change("Initial state loaded: " + n + " devices");
  // Not subject to, and not counted in, the per-device pipe cooldown.
  if (named_pipe_server && !connected_devices.empty()) {
    // A pipe failure is logged here and does not keep the event handler from getting the initial
    // state.
    try {
      const Json notice{{"change", "INITIAL_STATE"},
                        {"timestamp", std::chrono::duration<double>(clock().now().time_since_epoch()).count()},
                        {"device_count", connected_devices.size()}};
      clog.state_change("PIPE: Sending INITIAL_STATE with " + n + " devices to named pipe");
      named_pipe_server->update_devices_direct(connected_devices.render_list(), notice);
      clog.state_change("PIPE: Successfully delivered INITIAL_STATE with " + n + " devices to named pipe");
    } catch (const std::exception& e) {
      clog.error_event("PIPE: Failed to deliver INITIAL_STATE to named pipe", &e);
    }
  }
  if (event_handler && !connected_devices.empty()) {
    clog.state_change("Notifying event handler of initial state with " + n + " devices");
    event_handler(Json{{"connected_devices", connected_devices.render_list()}}, Json{{"change", "INITIAL_STATE"}});
  } else {
    clog.debug_event("No event handler or no devices to report in initial state");
  }
}

}  // namespace talvenor::monitors::monitor_unified

// The monitor's PC/SC side: the maker's PIV card and the reader listing.
#include <exception>

#include "monitors/monitor_unified.h"

namespace talvenor::monitors::monitor_unified {

bool is_talvenor_piv_atr(std::span<const std::uint8_t> atr) {
  return pcsc_cards::to_hex_compact(atr) == TALVENOR_PIV_ATR;
}

std::vector<pcsc_cards::Reader> get_smartcard_readers(core::logging::Logger& logger, pcsc_cards::Library& library) {
  try {
    return library.list_readers();
  } catch (const pcsc_cards::ListReadersError&) {
    logger.debug("PCSC context appears stale, resetting context and retrying...");
  }
  library.reset_context();
  return library.list_readers();
}

}  // namespace talvenor::monitors::monitor_unified

namespace talvenor::monitors::monitor_unified {

bool UnifiedDeviceMonitor::_try_piv_reader(const pcsc_cards::Reader& reader, const std::string& device_id,
                                           const std::string& usb_instance_path, const std::string& usb_device_path,
                                           const std::string& event_id) {
  if (clog.verbose()) clog.debug_event("Checking reader: " + reader, event_id);
  try {
    pcsc_cards::Card card(pcsc_->context(), reader);
    const std::string atr = pcsc_cards::to_hex_compact(card.atr());
    if (clog.verbose()) clog.debug_event("Reader " + reader + " ATR: " + atr, event_id);
    if (atr != TALVENOR_PIV_ATR) {
      if (clog.verbose())
        clog.debug_event(
            "Reader " + reader + " ATR " + atr + " does not match Talvenor PIV ATR " + std::string(TALVENOR_PIV_ATR),
            event_id);
      return false;
    }
    clog.piv_event("Found Talvenor PIV card in reader: " + reader, event_id);
    const pcsc_cards::Answer answer = card.transmit(pcsc_cards::VENDOR_INFO_APDU);
    const std::vector<std::uint8_t> bytes = pcsc_cards::answer_buffer(answer);

    core::cbor::Value info;
    try {
      info = pcsc_cards::decode_first_item(bytes);
    } catch (const core::cbor::DecodeError& e) {
      clog.error_event("ERROR: Failed to decode CBOR response from reader " + reader + ": " + e.what(), &e, event_id);
      return false;
    }
    Json record;
    try {
      record = pcsc_cards::piv_info_record(info, reader);
    } catch (const pcsc_cards::PivParseError& e) {
      clog.error_event("ERROR: Failed to parse PIV device data from reader " + reader + ": " + e.what(), &e, event_id);
      return false;
    }
    const std::string serial = record["device_id"].get<std::string>();
    clog.piv_event("Successfully parsed PIV data for device " + serial + " from reader " + reader, event_id);
    if (serial != device_id) {
      clog.error_event("ERROR: PIV device ID mismatch on reader " + reader + ": expected " + device_id + ", got " + serial,
                       nullptr, event_id);
      return false;
    }

    DeviceRecord entry;
    if (const DeviceRecord* existing = connected_devices.find(device_id)) {
      Json merged = existing->fields;
      for (const auto& [key, value] : record.items()) merged[key] = value;
      for (const char* key : {"usb_instance_path", "usb_device_path"}) {
        if (existing->fields.contains(key)) merged[key] = existing->fields[key];
      }
      entry.fields = std::move(merged);
    } else {
      record["usb_instance_path"] = usb_instance_path;
      record["usb_device_path"] = usb_device_path;
      entry.fields = std::move(record);
    }
    attach_interface_paths(device_id, entry, "");
    const auto path = entry.fields.find("usb_instance_path");
    const std::string usb_path = path == entry.fields.end() ? "N/A"
                                 : path->is_string()        ? path->get<std::string>()
                                                            : path->dump();
    connected_devices.set(device_id, std::move(entry));
    clog.piv_event("SUCCESS: Successfully processed PIV device " + device_id + " with reader name '" + reader +
                       "' (USB path: " + usb_path + ")",
                   event_id);
    return true;
  } catch (const pcsc_cards::NoCardError&) {
    if (clog.verbose()) clog.debug_event("No card in reader: " + reader, event_id);
  } catch (const std::exception& e) {
    clog.error_event("ERROR: Exception reading PIV card from reader " + reader + ": " + e.what(), &e, event_id);
  }
  return false;
}

}  // namespace talvenor::monitors::monitor_unified

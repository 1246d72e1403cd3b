/*
 * Converts a bridge's settings payload to a record of JSON values and back, and renders the record
 * as a map or as text. Reading and writing share one layout: two switch bytes, three RSSI
 * magnitudes stored without their sign, an optional auxiliary switch, then any further bytes kept
 * as hex. The record's own aux_supported value decides whether the auxiliary byte is written.
 * Values taken from a map are not checked on the way in, so a threshold of the wrong kind only
 * shows when to_bytes throws. Apart from the record, the feature bits are read out of a CBOR
 * device-information reply.
 */
#include "bridge/bridge_settings.h"

#include "bridge/bridge_info.h"

#include "core/bytes.h"
#include "core/cbor.h"
#include "core/json.h"
#include "core/pytext.h"

#include <cmath>
#include <stdexcept>


namespace talvenor::bridge {

using Json = nlohmann::ordered_json;
namespace pytext = core::pytext;

namespace {

// The keys that make a map count as device settings. aux_supported, raw_settings and
// additional_settings are left out, so a map holding only those does not qualify.
constexpr std::string_view kDeviceKeys[] = {"fido_bridge_enabled",       "smartcard_bridge_enabled",
                                            "smartcard_bridge_aux_enabled", "rssi_connect_threshold",
                                            "rssi_disconnect_threshold", "rssi_fastconnect_threshold"};

// The byte of a threshold: its magnitude. A boolean counts as 0 or 1, as in
// arithmetic; any other kind than a whole number cannot be written.
std::uint8_t magnitude_byte(const Json& threshold, const char* name) {
  // The sign is dropped: -70 and 70 both give 70 (0x46), and from_bytes turns that byte back into
  // -70. -255 still fits, -256 throws.
  std::int64_t value = 0;
  if (threshold.is_boolean()) {
    value = threshold.get<bool>() ? 1 : 0;
  } else if (threshold.is_number_unsigned()) {
    // Unsigned values are handled first because nlohmann's is_number_integer is true for them too,
    // and one above INT64_MAX would not survive the cast to a signed value.
    const auto u = threshold.get<std::uint64_t>();
    if (u > 255)
      throw std::out_of_range(std::string(name) + " magnitude " + std::to_string(u) +
                              " does not fit in one byte (0..255)");
    value = static_cast<std::int64_t>(u);
  } else if (threshold.is_number_integer()) {
    value = threshold.get<std::int64_t>();
  } else {
    // Floating-point values end here as well, even a whole one such as -70.0.
    throw std::invalid_argument(std::string(name) + " must be a whole number of dBm, not " +
                                pytext::repr(pytext::PyValue(threshold)));
  }
  // |INT64_MIN| does not fit; it is out of range anyway.
  if (value < -255 || value > 255)
    throw std::out_of_range(std::string(name) + " magnitude " + std::to_string(value) +
                            " does not fit in one byte (0..255)");
  return static_cast<std::uint8_t>(value < 0 ? -value : value);
}

// Goes by truth value, so a non-empty text such as "false" switches the bridge on.
char switch_byte(const Json& value) { return core::json::truthy(value) ? 1 : 0; }

std::string text_of(const Json& value) { return pytext::str(pytext::PyValue(value)); }

}  // namespace

// Each field has its own length test, so a short payload fills what it can. For example 01 00 46
// 50 3C gives FIDO on, smartcard off and thresholds of -70, -80 and -60.
BridgeSettings BridgeSettings::from_bytes(std::string_view b, bool aux_supported) {
  BridgeSettings s;
  s.raw_settings = core::hex_encode(b);
  // Does no bounds check; each use sits behind a size test. The unsigned cast matters where char
  // is signed: 0xC8 has to read as 200, not -56.
  auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(b[i]); };
  if (b.size() >= 1) s.fido_bridge_enabled = byte(0) != 0;
  if (b.size() >= 2) s.smartcard_bridge_enabled = byte(1) != 0;
  if (b.size() >= 3) s.rssi_connect_threshold = -static_cast<std::int64_t>(byte(2));
  if (b.size() >= 4) s.rssi_disconnect_threshold = -static_cast<std::int64_t>(byte(3));
  if (b.size() >= 5) s.rssi_fastconnect_threshold = -static_cast<std::int64_t>(byte(4));
  // The record is marked as auxiliary only if the byte is really there. With a 5-byte payload
  // aux_supported stays false, and to_bytes then writes 5 bytes again.
  if (aux_supported && b.size() >= 6) {
    s.aux_supported = true;
    s.smartcard_bridge_aux_enabled = byte(5) != 0;
    // Where the extra bytes begin depends on the layout: a payload whose bytes 5 and 6 are 01 AB
    // gives "ab" here, but "01ab" in the branch below.
    if (b.size() >= 7) s.additional_settings = core::hex_encode(b.substr(6));
  } else if (b.size() >= 6) {
    // A sixth byte that is not known as the auxiliary switch is kept as hex, so to_bytes puts it
    // back in the same position.
    s.additional_settings = core::hex_encode(b.substr(5));
  }
  return s;
}

BridgeSettings BridgeSettings::from_dict(const Json& d) {
  BridgeSettings s;
  if (!d.is_object()) return s;
  auto take = [&](std::string_view key, Json& field) {
    // A key that is present but null still replaces the default; a null threshold then makes
    // to_bytes throw.
    if (const Json* v = core::json::member(d, key)) field = *v;
  };
  take("fido_bridge_enabled", s.fido_bridge_enabled);
  take("smartcard_bridge_enabled", s.smartcard_bridge_enabled);
  take("smartcard_bridge_aux_enabled", s.smartcard_bridge_aux_enabled);
  take("aux_supported", s.aux_supported);
  take("rssi_connect_threshold", s.rssi_connect_threshold);
  take("rssi_disconnect_threshold", s.rssi_disconnect_threshold);
  take("rssi_fastconnect_threshold", s.rssi_fastconnect_threshold);
  take("raw_settings", s.raw_settings);
  take("additional_settings", s.additional_settings);
  return s;
}

// Only the presence of a key counts, so an error map of the form {"error": text} gives false.
bool BridgeSettings::has_device_settings(const Json& d) {
  if (!d.is_object()) return false;
  for (std::string_view key : kDeviceKeys)
    if (d.find(key) != d.end()) return true;
  return false;
}

// Builds the payload from the decoded fields alone; raw_settings is not used. FIDO on, smartcard
// off, thresholds -70, -80 and -60 with additional "ab" give 01 00 46 50 3C AB. A bad threshold
// throws out of here, while bad additional settings are only logged.
std::string BridgeSettings::to_bytes() const {
  const bool aux = core::json::truthy(aux_supported);
  std::string out(aux ? 6 : 5, '\0');
  out[0] = switch_byte(fido_bridge_enabled);
  out[1] = switch_byte(smartcard_bridge_enabled);
  out[2] = static_cast<char>(magnitude_byte(rssi_connect_threshold, "rssi_connect_threshold"));
  out[3] = static_cast<char>(magnitude_byte(rssi_disconnect_threshold, "rssi_disconnect_threshold"));
  out[4] = static_cast<char>(magnitude_byte(rssi_fastconnect_threshold, "rssi_fastconnect_threshold"));
  if (aux) out[5] = switch_byte(smartcard_bridge_aux_enabled);
  if (core::json::truthy(additional_settings)) {
    try {
      if (!additional_settings.is_string())
        throw std::invalid_argument("additional settings must be a hex text, not " +
                                    pytext::repr(pytext::PyValue(additional_settings)));
      // The hex text is converted in full before anything is appended, so a failure leaves just
      // the 5 or 6 known bytes to be returned.
      out += pytext::bytes_fromhex(additional_settings.get_ref<const std::string&>());
    } catch (const std::exception& e) {
      detail::log_additional_settings_error(e.what());
    }
  }
  return out;
}

Json BridgeSettings::to_dict() const {
  Json d = Json::object();
  d["fido_bridge_enabled"] = fido_bridge_enabled;
  d["smartcard_bridge_enabled"] = smartcard_bridge_enabled;
  d["smartcard_bridge_aux_enabled"] = smartcard_bridge_aux_enabled;
  d["aux_supported"] = aux_supported;
  d["rssi_connect_threshold"] = rssi_connect_threshold;
  d["rssi_disconnect_threshold"] = rssi_disconnect_threshold;
  d["rssi_fastconnect_threshold"] = rssi_fastconnect_threshold;
  d["raw_settings"] = raw_settings;
  if (core::json::truthy(additional_settings)) d["additional_settings"] = additional_settings;
  return d;
}

// Unlike to_dict, this also hands out additional_settings when it is empty. A null result does not
// tell an unknown key from a field that holds null.
Json BridgeSettings::field(std::string_view key) const {
  if (key == "fido_bridge_enabled") return fido_bridge_enabled;
  if (key == "smartcard_bridge_enabled") return smartcard_bridge_enabled;
  if (key == "smartcard_bridge_aux_enabled") return smartcard_bridge_aux_enabled;
  if (key == "aux_supported") return aux_supported;
  if (key == "rssi_connect_threshold") return rssi_connect_threshold;
  if (key == "rssi_disconnect_threshold") return rssi_disconnect_threshold;
  if (key == "rssi_fastconnect_threshold") return rssi_fastconnect_threshold;
  if (key == "raw_settings") return raw_settings;
  if (key == "additional_settings") return additional_settings;
  return Json();
}

std::string BridgeSettings::str() const {
  // Uses the same truth test as switch_byte, so the printed state agrees with the byte that would
  // be written.
  auto on = [](const Json& v) { return core::json::truthy(v) ? "Enabled" : "Disabled"; };
  std::string s = "Bridge Settings:";
  s += "\n  FIDO Bridge: ";
  s += on(fido_bridge_enabled);
  s += "\n  Smartcard Bridge: ";
  s += on(smartcard_bridge_enabled);
  if (core::json::truthy(aux_supported)) {
    s += "\n  Smartcard Bridge AUX: ";
    s += on(smartcard_bridge_aux_enabled);
  }
  s += "\n  RSSI Connect Threshold: " + text_of(rssi_connect_threshold) + " dBm";
  s += "\n  RSSI Disconnect Threshold: " + text_of(rssi_disconnect_threshold) + " dBm";
  s += "\n  RSSI Fast Connect Threshold: " + text_of(rssi_fastconnect_threshold) + " dBm";
  if (core::json::truthy(additional_settings)) s += "\n  Additional Settings (hex): " + text_of(additional_settings);
  s += "\n  Raw Settings (hex): " + text_of(raw_settings);
  return s;
}

// Passing false means a sixth byte shows up in additional_settings, not as the auxiliary switch.
Json decode_settings(std::string_view settings_bytes) {
  return BridgeSettings::from_bytes(settings_bytes, false).to_dict();
}

namespace {

// The item as an integer the way int() converts it; throws when it cannot.
std::int64_t item_as_int(const core::cbor::Value& v) {
  if (auto b = v.as_bool()) return *b ? 1 : 0;
  if (v.is_integer()) {
    if (auto i = v.as_int64()) return *i;
    // An integer that as_int64 cannot give is refused, not cut down, since losing high bits would
    // change the feature set.
    throw std::out_of_range("api_features does not fit in 64 bits");
  }
  if (auto d = v.as_double()) {
    // The range test is false for NaN too.
    if (!(std::fabs(*d) < 9.2e18)) throw std::out_of_range("api_features is not a finite 64-bit number");
    // The limit of 9.2e18 lies just below 2^63 (about 9.223e18), so this cast cannot overflow. The
    // fraction is dropped towards zero: 3.9 gives 3, -3.9 gives -3.
    return static_cast<std::int64_t>(std::trunc(*d));
  }
  const std::string* text = v.as_text();
  // Byte strings are read as decimal text too, so "12" gives 12 in either form.
  if (!text) text = v.as_bytes();
  if (text) {
    if (auto n = pytext::parse_int(*text, 10)) return *n;
    throw std::invalid_argument("api_features is not a decimal integer: " + pytext::repr(pytext::PyValue(*text)));
  }
  throw std::invalid_argument("api_features is not a number: " + core::cbor::diagnostic(v));
}

}  // namespace

std::int64_t api_features_from_info(std::string_view info_reply) {
  core::cbor::DecodeOptions options;
  options.max_depth = BRIDGE_INFO_MAX_DEPTH;
  options.max_length = BRIDGE_INFO_MAX_BYTES;
  // The reply is cut to the size limit before decoding, so an item that runs past the limit is
  // incomplete and does not decode. Only the first item is used.
  const core::cbor::Value item =
      core::cbor::decode_prefix(info_reply.substr(0, BRIDGE_INFO_MAX_BYTES), options).first;
  if (!item.as_map()) throw std::invalid_argument("device information is not a map");
  const core::cbor::Value* features = info_entry(*item.as_map(), devices::commands::TalvenorInfoKey::API_FEATURES);
  // Tested before the conversion, so an entry such as null gives 0 and does not reach item_as_int,
  // which would throw for it.
  if (!features || !cbor_truthy(*features)) return 0;
  return item_as_int(*features);
}

}  // namespace talvenor::bridge

// The gate and the decoded vendor information of ctap_cofferons.
#include "devices/upkeep/ctap_cofferons.h"

#include "core/bytes.h"
#include "platform/std_streams.h"

namespace talvenor::devices {

using core::cbor::Value;

const Value* CtapVendorInfo::find(std::string_view name) const noexcept {
  for (const auto& [key, value] : fields) {
    if (key == name) return &value;
  }
  return nullptr;
}

std::optional<std::string> CtapVendorInfo::text(std::string_view name) const {
  const Value* v = find(name);
  if (!v || !v->as_text()) return std::nullopt;
  return *v->as_text();
}

bool CtapVendorInfo::is_true(std::string_view name) const noexcept {
  const Value* v = find(name);
  return v && v->as_bool() == std::optional<bool>(true);
}

namespace ctap_cofferons {

namespace {

vendor_detail::ModuleFidoGate& gate() {
  static vendor_detail::ModuleFidoGate g(LOGGER, "ctap_cofferons");
  return g;
}

// A key whose value is null counts as absent.
const Value* key(const Value& map, std::int64_t k) {
  const Value* v = map.find(k);
  return v && !v->is_null() ? v : nullptr;
}

Value utf8_field(const Value& map, std::int64_t k, const char* field) {
  const Value* v = key(map, k);
  if (!v) throw CtapInfoDecodeError(std::string("vendor information lacks ") + field);
  const std::string* bytes = v->as_bytes();
  if (!bytes) throw CtapInfoDecodeError(std::string(field) + " is not a byte string");
  if (!platform::is_valid_utf8(*bytes)) throw CtapInfoDecodeError(std::string(field) + " is not valid UTF-8");
  return Value::text(*bytes);
}

Value as_decoded(const Value& map, std::int64_t k) {
  const Value* v = key(map, k);
  return v ? *v : Value();
}

// Element `i` of key 11's value, indexed as Python indexes it.
Value element(const Value& v, std::size_t i) {
  if (const std::string* b = v.as_bytes()) {
    if (i >= b->size()) throw std::out_of_range("index out of range");
    return Value(static_cast<unsigned>(static_cast<unsigned char>((*b)[i])));
  }
  if (const core::cbor::Array* a = v.as_array()) {
    if (i >= a->size()) throw std::out_of_range("list index out of range");
    return (*a)[i];
  }
  if (const std::string* t = v.as_text()) {
    if (i >= t->size()) throw std::out_of_range("string index out of range");
    return Value::text(std::string(1, (*t)[i]));
  }
  if (v.as_map()) {
    const Value* e = v.find(static_cast<std::int64_t>(i));
    if (!e) throw std::out_of_range("KeyError: " + std::to_string(i));
    return *e;
  }
  throw std::invalid_argument("the logout assertion state cannot be indexed");
}

std::string_view state_text(const Value& e) {
  const std::optional<std::int64_t> n = e.as_bool() ? std::optional<std::int64_t>(*e.as_bool() ? 1 : 0) : e.as_int64();
  if (n == 0) return LOGOUT_ASSERTION_STATE_NONE;
  if (n == 1) return LOGOUT_ASSERTION_STATE_LOGOUT_DESIRED;
  throw std::out_of_range("KeyError: " + vendor_detail::display(e));
}

}  // namespace

void set_fido_gate(FidoInProgressFn is_in_progress_fn, double max_wait_sec, const FidoGateOptions& timing) {
  gate().set(std::move(is_in_progress_fn), max_wait_sec, timing);
}

void _wait_gate(std::string_view phase) { gate().wait(phase); }

CtapVendorInfo decode_ctap_info(const std::optional<Value>& info) {
  if (!info || !info->as_map()) throw CtapInfoDecodeError("vendor information is not a map");
  const Value& m = *info;
  CtapVendorInfo out;
  out.fields.reserve(17);  // every field and usb_instance_path, without regrowth
  out.add("device_id", utf8_field(m, 1, "device_id"));
  out.add("fw_version", utf8_field(m, 2, "fw_version"));
  out.add("hw_version", utf8_field(m, 3, "hw_version"));
  out.add("hw_version_integer", as_decoded(m, 4));
  const Value* pin = key(m, 5);
  out.add("pin_set", Value(pin && vendor_detail::equals_one(*pin)));
  out.add("fingerprint_templates", as_decoded(m, 6));
  out.add("battery_voltage_mv", as_decoded(m, 7));
  out.add("battery_level", as_decoded(m, 8));
  out.add("battery_level_full", as_decoded(m, 9));
  if (const Value* v = key(m, 10)) out.add("bl_version", *v);
  if (const Value* v = key(m, 15)) {
    if (const std::string* b = v->as_bytes(); b && b->size() >= 2) out.add("bl_pk_prefix", Value::text(core::hex_encode(b->substr(0, 2))));
  }
  if (const Value* v = key(m, 16)) out.add("battery_charging", Value(vendor_detail::equals_one(*v)));
  if (const Value* v = key(m, 12)) out.add("crash_available", Value(vendor_detail::equals_one(*v)));
  if (const Value* v = key(m, 13)) out.add("api_version", *v);
  if (const Value* v = key(m, 14)) out.add("api_features", *v);
  if (const Value* v = key(m, 11); v && vendor_detail::truthy(*v)) {
    out.add("microsoft_logout_assertion_state", Value(core::cbor::Map{}));
    core::cbor::Map& states = *out.fields.back().second.as_map();
    try {
      static constexpr const char* transports[] = {"usb", "ble", "nfc"};
      for (std::size_t i = 0; i < 3; ++i) states.emplace_back(transports[i], Value(state_text(element(*v, i))));
    } catch (...) {
      vendor_detail::print_current_exception();
    }
  }
  return out;
}

bool _looks_like_talvenor_ctap_info(const std::optional<Value>& info) noexcept {
  if (!info || !info->as_map()) return false;
  const Value* id = info->find(1);
  if (!id || !(id->as_bytes() || id->as_text())) return false;
  const Value* hw = info->find(4);
  // A boolean counts as an integer in the device-information map.
  return !hw || hw->is_null() || hw->is_integer() || hw->as_bool().has_value();
}

}  // namespace ctap_cofferons

}  // namespace talvenor::devices

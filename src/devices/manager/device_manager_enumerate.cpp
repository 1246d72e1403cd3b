// The enumeration as the scan reaches it: the passes in their order, the merge of
// their records, and the cached badge settings attached afterwards. Also the value
// readers of device-information maps that every pass shares.
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <system_error>
#include <utility>

#include "core/pytext.h"
#include "devices/upkeep/badge_settings_sync.h"
#include "devices/upkeep/badge_time_sync.h"
#include "devices/manager/device_manager.h"

namespace talvenor::devices {

namespace ev = enumeration_events;
namespace cbor = core::cbor;

// ---------------------------------------------------------------- DeviceMap

void DeviceMap::put(const std::string& key, DevicePtr device) {
  // A key put twice keeps its first place but takes the later record: putting A, B, A leaves the
  // order A, B with the second A. Each key therefore stands once in `order_`.
  auto [it, inserted] = by_key_.insert_or_assign(key, std::move(device));
  if (inserted) order_.push_back(key);
}

// Removes the key from both the map and the order list; an unknown key is ignored. The view is
// read again after the map entry is gone, so callers pass a key that does not point into this map.
void DeviceMap::erase(std::string_view key) {
  auto it = by_key_.find(key);
  if (it == by_key_.end()) return;
  by_key_.erase(it);
  std::erase(order_, key);
}

DevicePtr DeviceMap::get(std::string_view key) const {
  auto it = by_key_.find(key);
  return it == by_key_.end() ? nullptr : it->second;
}

std::vector<DevicePtr> DeviceMap::values() const {
  std::vector<DevicePtr> out;
  out.reserve(order_.size());
  // The lookup is not checked because put() and erase() keep both containers in step. A key left
  // in `order_` alone would dereference the end iterator.
  for (const auto& k : order_) out.push_back(by_key_.find(k)->second);
  return out;
}

// ---------------------------------------------------------------- value readers

namespace {

// Serves negatives below the int64 range: n = 2^63 gives "-9223372036854775809". Digits come out
// lowest first and are put in front. The magnitude is at least 1, so there is always a digit.
std::string big_negative_text(std::uint64_t n) {
  // -1 - n with n up to 2^64 - 1: the magnitude n + 1 may need 65 bits.
  unsigned __int128 m = static_cast<unsigned __int128>(n) + 1;
  std::string digits;
  while (m > 0) {
    digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(m % 10)));
    m /= 10;
  }
  return "-" + digits;
}

// Appends one value in Python's repr notation, calling itself for the contents of containers. The
// depth limit bounds the recursion, since the nesting is decided by the device that sent the data.
void append_py_repr(std::string& out, const cbor::Value& v, int depth) {
  if (depth > 64) {
    out += "...";
    return;
  }
  switch (v.type()) {
    case cbor::Type::Unsigned:
    case cbor::Type::Negative:
      // Tried from narrow to wide: 5 fits int64, 2^64 - 1 needs uint64, and what is left is a
      // negative below -2^63, printed from its raw argument.
      if (auto i = v.as_int64()) out += std::to_string(*i);
      else if (auto u = v.as_uint64()) out += std::to_string(*u);
      else out += big_negative_text(v.integer_argument().value_or(0));
      return;
    case cbor::Type::Bytes: out += core::pytext::repr_bytes(*v.as_bytes()); return;
    case cbor::Type::Text: out += core::pytext::repr_str(*v.as_text()); return;
    case cbor::Type::Array: {
      out += '[';
      bool first = true;
      for (const auto& item : *v.as_array()) {
        if (!first) out += ", ";
        first = false;
        append_py_repr(out, item, depth + 1);
      }
      out += ']';
      return;
    }
    case cbor::Type::Map: {
      out += '{';
      bool first = true;
      for (const auto& [k, item] : *v.as_map()) {
        if (!first) out += ", ";
        first = false;
        append_py_repr(out, k, depth + 1);
        out += ": ";
        append_py_repr(out, item, depth + 1);
      }
      out += '}';
      return;
    }
    case cbor::Type::Tag: {
      const cbor::Tagged* t = v.as_tagged();
      out += "CBORTag(" + std::to_string(t->tag) + ", ";
      if (t->item) append_py_repr(out, *t->item, depth + 1);
      out += ')';
      return;
    }
    case cbor::Type::Simple: out += "CBORSimpleValue(value=" + std::to_string(v.as_simple().value_or(0)) + ")"; return;
    case cbor::Type::Bool: out += v.as_bool().value_or(false) ? "True" : "False"; return;
    case cbor::Type::Null: out += "None"; return;
    case cbor::Type::Undefined: out += "undefined"; return;
    case cbor::Type::Float: out += core::pytext::repr_float(v.as_double().value_or(0.0)); return;
  }
}

}  // namespace

// Text at the top level is returned bare, while text inside a container is quoted: "a" gives a,
// but ["a"] gives ['a'].
std::string _py_str(const cbor::Value& value) {
  if (const std::string* t = value.as_text()) return *t;
  std::string out;
  append_py_repr(out, value, 0);
  return out;
}

// An absent value reads as empty text. Bytes that are not UTF-8 throw, so the caller has to treat
// the whole device as failed instead of keeping a damaged serial.
std::string _info_text_strict(const cbor::Value* value) {
  if (!value) return {};
  if (const std::string* b = value->as_bytes()) {
    if (!core::pytext::is_valid_utf8(*b)) throw InfoTextError("'utf-8' codec can't decode the serial bytes");
    return *b;
  }
  return _py_str(*value);
}

std::string _info_text_replace(const cbor::Value* value) {
  if (!value) return {};
  if (const std::string* b = value->as_bytes()) return core::pytext::replace_invalid_utf8(*b);
  return _py_str(*value);
}

// The bool test comes first so that true and false count as 1 and 0. Text is never parsed as a
// number, and 2^64 - 1 yields nothing because it exceeds int64.
std::optional<std::int64_t> _info_int(const cbor::Value* value) noexcept {
  if (!value) return std::nullopt;
  if (auto b = value->as_bool()) return *b ? 1 : 0;
  if (!value->is_integer()) return std::nullopt;
  return value->as_int64();  // past 64 bits: not an integer
}

bool _info_truth(const cbor::Value* value) noexcept {
  if (!value) return false;
  switch (value->type()) {
    case cbor::Type::Unsigned:
    // CBOR stores a negative as -1 - n, so -1 has argument 0. The type check keeps it from being
    // read as zero.
    case cbor::Type::Negative: return value->integer_argument().value_or(0) != 0 || value->type() == cbor::Type::Negative;
    case cbor::Type::Bytes: return !value->as_bytes()->empty();
    case cbor::Type::Text: return !value->as_text()->empty();
    case cbor::Type::Array: return !value->as_array()->empty();
    case cbor::Type::Map: return !value->as_map()->empty();
    case cbor::Type::Bool: return value->as_bool().value_or(false);
    case cbor::Type::Null:
    case cbor::Type::Undefined: return false;
    case cbor::Type::Float: return value->as_double().value_or(0.0) != 0.0;
    case cbor::Type::Tag:
    case cbor::Type::Simple: return true;
  }
  return true;
}

// Hex of the first two bytes, in lower case: AB CD EF gives "abcd". Fewer than two bytes, or a
// value that is not a byte string, gives empty text.
std::string _bl_pk_prefix(const cbor::Value* value) {
  if (!value) return {};
  const std::string* b = value->as_bytes();
  if (!b || b->size() < 2) return {};
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 2; ++i) {
    // Where char is signed, a byte of 0x80 or more would be negative and index outside `hex`; the
    // cast prevents that.
    const auto c = static_cast<unsigned char>((*b)[i]);
    out += hex[c >> 4];
    out += hex[c & 0x0F];
  }
  return out;
}

// Bytes after the first item, such as padding or a status word, are ignored. Every decoding error
// becomes an empty result, which keeps the noexcept promise.
std::optional<cbor::Value> _decode_first_item(std::string_view data) noexcept {
  try {
    return cbor::decode_prefix(data).first;
  } catch (...) {
    return std::nullopt;
  }
}

// ---------------------------------------------------------------- the enumeration

DeviceEnumeration::DeviceEnumeration(DeviceEnumerationOptions options) : options_(std::move(options)) {
  // Each hook the caller left empty gets its real implementation here, so later code can call
  // these hooks without testing them first.
  if (!options_.host_name) {
    options_.host_name = [] {
      char buf[256] = {};
      // One byte less than the zeroed buffer is offered, so the name stays terminated even if it
      // is cut.
      if (::gethostname(buf, sizeof buf - 1) != 0) throw std::system_error(errno, std::generic_category(), "gethostname");
      return std::string(buf);
    };
  }
  if (!options_.sync_badge_time) {
    options_.sync_badge_time = [](CtapDevice& device, const std::string& serial) {
      badge_time_sync::sync_badge_time(device, serial);
    };
  }
  if (!options_.sync_badge_time_via_tunnel) {
    options_.sync_badge_time_via_tunnel = [](const BridgeHidDevice& hid, std::string_view mac, const std::string& serial,
                                             const std::string& fw) {
      badge_time_sync::sync_badge_time_via_tunnel(hid, mac, serial, {.fw_version = fw});
    };
  }
  if (!options_.refresh_via_tunnel) {
    options_.refresh_via_tunnel = [](const BridgeHidDevice& hid, std::string_view mac, const std::string& serial,
                                     const std::string& fw) {
      return badge_settings_sync::refresh_via_tunnel(hid, mac, serial, fw);
    };
  }
  if (!options_.cached_report) {
    options_.cached_report = [](const std::string& serial) { return badge_settings_sync::cached_report(serial); };
  }
}

DeviceEnumeration::~DeviceEnumeration() { release_list_context(); }

platform::smartcard::SmartCardApi& DeviceEnumeration::pcsc() const {
  return options_.smartcard ? *options_.smartcard : platform::smartcard::system_smartcard();
}

std::vector<DevicePtr> DeviceEnumeration::_enumerate_devices(DeviceManager& manager) {
  // Remembered for the one-argument naming call, which does nothing before the first enumeration.
  // The pointer is not owned, so the manager must still exist when that call is made.
  manager_ = &manager;
  return enumerate(manager).values();
}

std::vector<DevicePtr> DeviceEnumeration::_attach_cached_badge_settings(std::vector<DevicePtr> devices) {
  DeviceMap m;
  // Null records are dropped, and two records with the same device key become one, the later.
  for (auto& d : devices) {
    if (d) m.put(DeviceManager::_device_key(*d), d);
  }
  return _attach_cached_badge_settings(m).values();
}

void DeviceEnumeration::_set_bridge_computer_name(const TalvenorDevice& bridge) {
  if (manager_) _set_bridge_computer_name(*manager_, bridge);
}

// Each pass has its own guard, so one that throws leaves the records of the others in place. The
// order matters: the FIDO pass needs the bridge serials, and the pass behind bridges needs the
// records merged so far.
DeviceMap DeviceEnumeration::enumerate(DeviceManager& manager) {
  const auto& log = device_manager_log();
  DeviceMap devices;
  try {
    // Records are keyed anew by serial and type, so a bridge becomes "B100:BRIDGE" and cannot
    // collide with a badge of the same serial. values() returns its own vector, which outlives the
    // temporary map.
    for (const auto& d : _enumerate_bridges(manager).values()) devices.put(DeviceManager::_device_key(*d), d);
  } catch (...) {
    log.log_exception(core::logging::DEBUG, ev::BRIDGE_ENUMERATE_ERROR);
  }

  std::set<std::string, std::less<>> known_bridge_serials;
  for (const auto& d : devices.values()) {
    if (d->device_type == DeviceType::BRIDGE) known_bridge_serials.insert(d->serial);
  }

  try {
    for (const auto& d : _enumerate_fido_badges(manager, known_bridge_serials).values()) {
      devices.put(DeviceManager::_device_key(*d), d);
    }
  } catch (...) {
    log.log_exception(core::logging::DEBUG, ev::FIDO_ENUMERATE_ERROR);
  }

  try {
    // A badge the FIDO pass already saw through a bridge has the same key here, so the record from
    // this pass replaces it.
    for (const auto& d : _detect_badges_via_bridges(manager, devices).values()) {
      devices.put(DeviceManager::_device_key(*d), d);
    }
  } catch (...) {
    log.log_exception(core::logging::DEBUG, ev::VIA_BRIDGE_ERROR);
  }

  // A badge seen on USB and behind a bridge stays only as the badge behind the bridge.
  std::set<std::string, std::less<>> via_serials;
  for (const auto& d : devices.values()) {
    if (d->device_type == DeviceType::BADGE_VIA_BRIDGE) via_serials.insert(d->serial);
  }
  // The loop erases from `devices`, so it walks a copy of the keys.
  const std::vector<std::string> keys = devices.keys();
  for (const auto& key : keys) {
    const DevicePtr d = devices.get(key);
    if (d->device_type == DeviceType::BADGE && via_serials.contains(d->serial)) {
      log.debug(ev::DROP_PHANTOM, {{"serial", d->serial}, {"reason", "also_present_as_BADGE_VIA_BRIDGE"}});
      devices.erase(key);
    }
  }

  try {
    // Runs last, so that readers are matched against the merged records after the phantom badges
    // are gone. It changes `devices` in place.
    _correlate_pcsc_readers(devices);
  } catch (...) {
    log.log_exception(core::logging::DEBUG, ev::PCSC_CORRELATION_ERROR);
  }
  return devices;
}

// Builds a new map in the same order. Shared records are immutable, so a badge that gains settings
// is replaced by an amended copy, while one that brought its own settings keeps them.
DeviceMap DeviceEnumeration::_attach_cached_badge_settings(const DeviceMap& devices) const {
  DeviceMap out;
  for (const auto& key : devices.keys()) {
    DevicePtr d = devices.get(key);
    if (!d->badge_settings &&
        (d->device_type == DeviceType::BADGE || d->device_type == DeviceType::BADGE_VIA_BRIDGE)) {
      if (BadgeSettingsReport report = options_.cached_report(d->serial)) {
        d = std::make_shared<const TalvenorDevice>(
            d->amended([&](TalvenorDevice& copy) { copy.badge_settings = *report; }));
      }
    }
    out.put(key, std::move(d));
  }
  return out;
}

}  // namespace talvenor::devices

#include "devices/ble_mac.h"

#include <array>

#include "core/pytext.h"

namespace talvenor::devices {
namespace {

constexpr std::array<std::string_view, 4> kNamePrefixes = {"XQ@", "XQ_", "ZR@", "ZR_"};

constexpr std::string_view kHexDigits = "0123456789ABCDEF";

int hex_value(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string without_separators(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c != ':' && c != '-') out.push_back(c);
  }
  return out;
}

// Exactly twelve characters, each 0-9 or A-F.
bool is_hex12_upper(std::string_view s) noexcept {
  if (s.size() != 12) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

std::string hex12(std::string_view six, bool reversed) {
  std::string out(12, '0');
  for (std::size_t i = 0; i < 6; ++i) {
    const auto b = static_cast<unsigned char>(six[reversed ? 5 - i : i]);
    out[2 * i] = kHexDigits[b >> 4];
    out[2 * i + 1] = kHexDigits[b & 0x0F];
  }
  return out;
}

std::string colon(std::string_view hex) {
  std::string out;
  out.reserve(17);
  for (std::size_t i = 0; i < 12; i += 2) {
    if (i) out.push_back(':');
    out.append(hex.substr(i, 2));
  }
  return out;
}

// Marker in the top two bits of the most significant byte of a random address.
std::optional<unsigned> top2_marker(std::optional<int> addr_type) noexcept {
  switch (addr_type.value_or(ADDR_TYPE_RANDOM_STATIC)) {
    case ADDR_TYPE_RANDOM_STATIC: return 3;
    case ADDR_TYPE_RANDOM_PRIVATE_RESOLVABLE: return 1;
    case ADDR_TYPE_RANDOM_PRIVATE_NON_RESOLVABLE: return 0;
    default: return std::nullopt;
  }
}

BleIdentity unresolved() { return {std::nullopt, std::nullopt, "unresolved"}; }

}  // namespace

std::optional<std::string> mac_bytes(const MacArg& mac) {
  if (mac.is_bytes()) {
    if (mac.data().size() != 6) return std::nullopt;
    return std::string(mac.data());
  }
  if (!mac.is_text()) return std::nullopt;
  const std::string joined = without_separators(mac.data());
  const std::string_view hex = core::pytext::strip(joined);
  if (hex.size() != 12) return std::nullopt;
  std::string out(6, '\0');
  for (std::size_t i = 0; i < 6; ++i) {
    const int hi = hex_value(hex[2 * i]);
    const int lo = hex_value(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i] = static_cast<char>(hi << 4 | lo);
  }
  return out;
}

std::string name_serial(std::string_view name) {
  const std::string upper = core::pytext::upper(core::pytext::strip(name));
  std::string_view rest = upper;
  for (std::string_view prefix : kNamePrefixes) {
    if (rest.starts_with(prefix)) {
      rest.remove_prefix(prefix.size());
      break;
    }
  }
  const std::string joined = without_separators(rest);
  const std::string_view serial = core::pytext::strip(joined);
  return is_hex12_upper(serial) ? std::string(serial) : std::string();
}

bool is_identity_addr_type(std::optional<int> addr_type) noexcept {
  return !addr_type || *addr_type == ADDR_TYPE_PUBLIC || *addr_type == ADDR_TYPE_RANDOM_STATIC;
}

BleIdentity resolve_ble_identity(const MacArg& mac, std::optional<std::string_view> name,
                                 std::optional<int> addr_type, bool trusted_natural) {
  const std::optional<std::string> raw = mac_bytes(mac);
  const std::string serial = name ? name_serial(*name) : std::string();

  if (!raw) {
    if (serial.empty()) return unresolved();
    return {serial, std::nullopt, "name"};
  }

  const std::string forward = hex12(*raw, false);
  const std::string reversed = hex12(*raw, true);
  const bool identity_type = is_identity_addr_type(addr_type);
  // An identifier that only repeats a private (changing) address names nothing.
  auto guard = [&](const std::string& id) -> std::optional<std::string> {
    if (!identity_type && (id == forward || id == reversed)) return std::nullopt;
    return id;
  };

  if (trusted_natural) {
    std::optional<std::string> id;
    if (!serial.empty()) {
      id = guard(serial);
    } else if (identity_type) {
      id = forward;
    }
    return {std::move(id), colon(forward), "natural"};
  }

  if (!serial.empty()) {
    std::optional<std::string> natural;
    if (serial == forward) {
      natural = colon(forward);
    } else if (serial == reversed) {
      natural = colon(reversed);
    }
    return {guard(serial), std::move(natural), "name"};
  }

  const std::optional<unsigned> marker = top2_marker(addr_type);
  if (!marker) return unresolved();
  const bool first_marked = (static_cast<unsigned char>((*raw)[0]) >> 6) == *marker;
  const bool last_marked = (static_cast<unsigned char>((*raw)[5]) >> 6) == *marker;
  if (first_marked == last_marked) return unresolved();
  const std::string& natural = first_marked ? forward : reversed;
  return {identity_type ? std::optional<std::string>(natural) : std::nullopt, colon(natural),
          "heuristic"};
}

nlohmann::ordered_json to_json(const BleIdentity& identity) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["device_id"] = identity.device_id ? nlohmann::ordered_json(*identity.device_id) : nullptr;
  j["mac_natural"] = identity.mac_natural ? nlohmann::ordered_json(*identity.mac_natural) : nullptr;
  j["orientation"] = identity.orientation;
  return j;
}

}  // namespace talvenor::devices

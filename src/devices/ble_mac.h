#pragma once

// BLE peer identity: from a 6-byte device address (which reaches us in either byte
// order), the advertised name and the address type, decide the identifier that names
// a badge or key-storage device, the address in its natural byte order, and how that
// order was decided. Pure: no state, callable from any thread.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace talvenor::devices {

// BLE address-type codes as the bridges report them.
inline constexpr int ADDR_TYPE_PUBLIC = 0;
inline constexpr int ADDR_TYPE_RANDOM_STATIC = 1;
inline constexpr int ADDR_TYPE_RANDOM_PRIVATE_RESOLVABLE = 2;
inline constexpr int ADDR_TYPE_RANDOM_PRIVATE_NON_RESOLVABLE = 3;

// An address as the caller holds it: raw bytes in the order received, text
// ("aa:bb:cc:dd:ee:ff", "AA-BB-…", "AABBCCDDEEFF"), or nothing. Raw bytes and text
// are told apart explicitly because both travel in std::string.
class MacArg {
 public:
  MacArg() = default;
  static MacArg bytes(std::string_view raw) { return MacArg(Kind::kBytes, raw); }
  static MacArg bytes(std::span<const std::uint8_t> raw) {
    return bytes(std::string_view(reinterpret_cast<const char*>(raw.data()), raw.size()));
  }
  static MacArg text(std::string_view text) { return MacArg(Kind::kText, text); }

  bool is_bytes() const noexcept { return kind_ == Kind::kBytes; }
  bool is_text() const noexcept { return kind_ == Kind::kText; }
  std::string_view data() const noexcept { return data_; }

 private:
  enum class Kind { kNone, kBytes, kText };
  MacArg(Kind kind, std::string_view data) : kind_(kind), data_(data) {}
  Kind kind_ = Kind::kNone;
  std::string_view data_;
};

struct BleIdentity {
  // Twelve upper-case hex digits, no separators.
  std::optional<std::string> device_id;
  // Natural byte order, six upper-case pairs joined by ":".
  std::optional<std::string> mac_natural;
  // "natural", "name", "heuristic" or "unresolved".
  std::string orientation;

  friend bool operator==(const BleIdentity&, const BleIdentity&) = default;
};

// `trusted_natural`: the caller knows the bytes are already in natural order.
// `name`: the advertised name; nullopt when there is none (or it is not text).
// `addr_type`: nullopt when unknown (treated as a static random address).
BleIdentity resolve_ble_identity(const MacArg& mac, std::optional<std::string_view> name = std::nullopt,
                                 std::optional<int> addr_type = std::nullopt,
                                 bool trusted_natural = false);

// {"device_id", "mac_natural", "orientation"} in that order; absent values are null.
nlohmann::ordered_json to_json(const BleIdentity& identity);

// Building blocks, exposed for the slot decoders and for tests.
// The six address bytes, or nullopt when `mac` is not usable.
std::optional<std::string> mac_bytes(const MacArg& mac);
// The twelve-digit serial carried in an advertised name ("XQ@…", "ZR_…", or bare), or "".
std::string name_serial(std::string_view name);
// True for the types whose address is a stable identity: unknown, public, static random.
bool is_identity_addr_type(std::optional<int> addr_type) noexcept;

}  // namespace talvenor::devices

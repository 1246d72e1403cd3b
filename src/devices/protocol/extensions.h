#pragma once

// Extension command codec of badges and the key-storage device: the APDU builders
// (extension and Cofferon forms, TLV bodies, key/value, key-derivation and PIV
// commands), the badge time and settings payload with its STORE_SETTINGS and
// LOAD_SETTINGS APDUs, and the readers of a LOAD_SETTINGS answer body with the
// settings fingerprint.
//
// Pure functions over byte strings (std::string / std::string_view), safe on any
// thread. Bad input raises std::invalid_argument with a fixed text; problems inside a
// badge's answer that still leave a usable reading are reported in the record.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace talvenor::devices {

// ---------------------------------------------------------------------------
// Extension APDUs
// ---------------------------------------------------------------------------

inline constexpr std::uint8_t COFFERON_APDU_CLA = 0xFF;
inline constexpr std::string_view COFFERON_RP_ID = "talvenor-cofferon";
inline constexpr std::uint16_t SW_SUCCESS = 0x9000;
inline constexpr std::uint8_t KEY_VALUE_P1_TLV = 0x40;
inline constexpr std::size_t MAX_KEY_VALUE_APDU_BODY = 200;

// Instruction byte (INS) of each extension command.
enum class ExtensionCommand : std::uint8_t {
  BACKUP = 0xA1,
  RESTORE = 0xA2,
  STORE_SETTINGS = 0xC1,
  LOAD_SETTINGS = 0xC2,
  KEY_VALUE_READ = 0xB2,
  KEY_DERIVE = 0xB3,
  KEY_VALUE_WRITE = 0xD2,
  KEY_VALUE_DELETE = 0xE2,
  PIV_GET_WITNESS = 0x11,
  PIV_IMPORT_CERT = 0x12,
  PIV_AUTH_MUTUAL_RESPONSE = 0x13,
  FW_UPDATE = 0xF1,
};

inline constexpr ExtensionCommand EXTENSION_COMMAND_BACKUP = ExtensionCommand::BACKUP;
inline constexpr ExtensionCommand EXTENSION_COMMAND_RESTORE = ExtensionCommand::RESTORE;
inline constexpr ExtensionCommand EXTENSION_COMMAND_STORE_SETTINGS =
    ExtensionCommand::STORE_SETTINGS;
inline constexpr ExtensionCommand EXTENSION_COMMAND_LOAD_SETTINGS =
    ExtensionCommand::LOAD_SETTINGS;
inline constexpr ExtensionCommand EXTENSION_COMMAND_KEY_VALUE_READ =
    ExtensionCommand::KEY_VALUE_READ;
inline constexpr ExtensionCommand EXTENSION_COMMAND_KEY_DERIVE = ExtensionCommand::KEY_DERIVE;
inline constexpr ExtensionCommand EXTENSION_COMMAND_KEY_VALUE_WRITE =
    ExtensionCommand::KEY_VALUE_WRITE;
inline constexpr ExtensionCommand EXTENSION_COMMAND_KEY_VALUE_DELETE =
    ExtensionCommand::KEY_VALUE_DELETE;
inline constexpr ExtensionCommand EXTENSION_COMMAND_PIV_GET_WITNESS =
    ExtensionCommand::PIV_GET_WITNESS;
inline constexpr ExtensionCommand EXTENSION_COMMAND_PIV_IMPORT_CERT =
    ExtensionCommand::PIV_IMPORT_CERT;
inline constexpr ExtensionCommand EXTENSION_COMMAND_PIV_AUTH_MUTUAL_RESPONSE =
    ExtensionCommand::PIV_AUTH_MUTUAL_RESPONSE;
inline constexpr ExtensionCommand EXTENSION_COMMAND_FW_UPDATE = ExtensionCommand::FW_UPDATE;

// Cofferon form: FF, command, 00 00, then 00 and a two-byte big-endian length and the
// payload, or 00 00 00 for an empty payload. Refuses a command outside 0..255 and a
// payload over 65535 bytes.
std::string build_cofferon_apdu(std::int64_t command, std::string_view payload = {});
std::string build_cofferon_apdu(ExtensionCommand command, std::string_view payload = {});

// Extension form: 00, INS, P1, P2 (each the low 8 bits of the value given), then a
// one-byte length and the body up to 255 bytes, else 00 and a two-byte length.
// Never an Le byte. Refuses a body over 65535 bytes.
std::string build_ext_apdu(std::int64_t ins, std::string_view data = {}, std::int64_t p1 = 0,
                           std::int64_t p2 = 0);
std::string build_ext_apdu(ExtensionCommand ins, std::string_view data = {}, std::int64_t p1 = 0,
                           std::int64_t p2 = 0);

// One TLV item; the tag is the low 8 bits of the integer, or the code point of a text
// of exactly one character.
std::string encode_tlv(std::int64_t tag, std::string_view value);
std::string encode_tlv(std::string_view type_char, std::string_view value);
inline std::string encode_tlv(const char* type_char, std::string_view value) {
  return encode_tlv(std::string_view(type_char), value);
}

std::string build_key_value_write_apdu(std::string_view key, std::string_view value);
std::string build_key_value_read_apdu(std::string_view key);
std::string build_key_value_delete_apdu(std::string_view key);
std::string build_key_derive_apdu(std::string_view key);
std::string build_piv_get_witness_apdu();
std::string build_piv_auth_mutual_response_apdu(std::string_view response,
                                                std::string_view challenge);

// ---------------------------------------------------------------------------
// Badge time and settings payload
// ---------------------------------------------------------------------------

inline constexpr std::uint8_t SETTINGS_PAYLOAD_VERSION = 1;
inline constexpr std::uint8_t SETTINGS_POLICY_ID_TIMESTAMP = 0;
inline constexpr std::uint8_t SETTINGS_POLICY_ID_TIMEZONE = 20;
inline constexpr std::size_t SETTINGS_TIMESTAMP_LEN = 5;
inline constexpr std::size_t SETTINGS_TIMEZONE_LEN = 9;
inline constexpr std::int64_t TZ_OFFSET_MIN_MINUTES = -2880;
inline constexpr std::int64_t TZ_OFFSET_MAX_MINUTES = 2880;
inline constexpr std::int64_t SETTINGS_P1_VALUES = 0;
inline constexpr std::int64_t SETTINGS_P1_POLICY = 1;

// Time-zone hint of a badge clock. Fields are wide so that the encoder can refuse
// values outside their wire range.
struct TzHint {
  std::int64_t offset_now = 0;       // minutes east of UTC now
  std::int64_t next_dst_change = 0;  // Unix seconds of the next change; 0 = none known
  std::int64_t offset_after = 0;     // minutes east of UTC from that moment

  // The offset that applies at `now_utc` (Unix seconds).
  std::int64_t effective_offset(std::int64_t now_utc) const noexcept {
    if (next_dst_change == 0) return offset_now;
    return now_utc >= next_dst_change ? offset_after : offset_now;
  }

  friend bool operator==(const TzHint&, const TzHint&) = default;
};

// 5 bytes big-endian; refuses values outside 0..2^40-1.
std::string encode_timestamp_tv(std::int64_t unix_ts);
// Refuses an offset outside -2880..2880 minutes, naming the field.
void check_offset(std::string_view name, std::int64_t minutes);
// offset_now (signed 16-bit), next_dst_change (40-bit), offset_after (signed 16-bit),
// all big-endian; checks offset_now, offset_after, then next_dst_change.
std::string encode_timezone_tv(const TzHint& tz);
// Version byte, then the timestamp item and the time-zone item for what is given.
std::string build_settings_payload(std::optional<std::int64_t> unix_ts = std::nullopt,
                                   const std::optional<TzHint>& tz = std::nullopt);
// 00 C1 00 00, a one-byte length and the payload (at most 255 bytes).
std::string build_store_settings_apdu(std::string_view payload);
std::string build_store_time_apdu(std::optional<std::int64_t> unix_ts = std::nullopt,
                                  const std::optional<TzHint>& tz = std::nullopt);
std::string build_store_timestamp_apdu(std::int64_t unix_ts);
// 00 C2 p1 00 00; p1 must be 0 or 1.
std::string build_load_settings_apdu(std::int64_t p1 = SETTINGS_P1_VALUES);

// ---------------------------------------------------------------------------
// Badge settings reading
// ---------------------------------------------------------------------------

enum class SettingsPolicyId : std::uint8_t {
  TIMESTAMP = 0,
  UV_TIMEOUT = 1,
  MSC_TIMEOUT = 2,
  UNLOCK_TIMEOUT = 3,
  U2F_OS = 4,
  U2F_UP = 5,
  FIDO_UP = 6,
  FIDO_UV = 7,
  BLE_ENABLED = 8,
  BLE_USE_RPAS = 9,
  EXPORT_FINGERPRINT_ALWAYS = 10,
  EXPORT_HANDWRITING_ALWAYS = 11,
  NFC_TO_ST_SAFE_BRIDGE = 12,
  CLIENT_PIN = 13,
  LOGGING_ENABLED = 14,
  FIDO_OVER_USB = 15,
  CCID_OVER_USB = 16,
  NFC_ENABLED = 17,
  BLE_PAIRING_OVER_NFC = 18,
  FIDO_OVER_NFC = 19,
  TIMEZONE = 20,
  AUX_CARD_REMOVE_ON_SLEEP = 21,
};

// Key names of the decoded settings; the clock and the hint have none.
inline constexpr std::array<std::pair<SettingsPolicyId, std::string_view>, 20> SETTINGS_KEY_NAMES{{
    {SettingsPolicyId::UV_TIMEOUT, "uv_timeout_index"},
    {SettingsPolicyId::MSC_TIMEOUT, "msc_timeout"},
    {SettingsPolicyId::UNLOCK_TIMEOUT, "unlock_timeout_index"},
    {SettingsPolicyId::U2F_OS, "u2f_os"},
    {SettingsPolicyId::U2F_UP, "u2f_up"},
    {SettingsPolicyId::FIDO_UP, "fido_up"},
    {SettingsPolicyId::FIDO_UV, "fido_uv"},
    {SettingsPolicyId::BLE_ENABLED, "ble_enabled"},
    {SettingsPolicyId::BLE_USE_RPAS, "ble_use_rpas"},
    {SettingsPolicyId::EXPORT_FINGERPRINT_ALWAYS, "export_fingerprints_always"},
    {SettingsPolicyId::EXPORT_HANDWRITING_ALWAYS, "export_handwriting_always"},
    {SettingsPolicyId::NFC_TO_ST_SAFE_BRIDGE, "nfc_to_st_safe_bridge"},
    {SettingsPolicyId::CLIENT_PIN, "client_pin"},
    {SettingsPolicyId::LOGGING_ENABLED, "logging_enabled"},
    {SettingsPolicyId::FIDO_OVER_USB, "fido_over_usb"},
    {SettingsPolicyId::CCID_OVER_USB, "ccid_over_usb"},
    {SettingsPolicyId::NFC_ENABLED, "nfc_enabled"},
    {SettingsPolicyId::BLE_PAIRING_OVER_NFC, "ble_pairing_over_nfc"},
    {SettingsPolicyId::FIDO_OVER_NFC, "fido_over_nfc"},
    {SettingsPolicyId::AUX_CARD_REMOVE_ON_SLEEP, "aux_card_remove_on_sleep"},
}};

// Mask bits of the user-presence and user-verification options.
inline constexpr std::int64_t UP_UV_OPTION_NONE = 1;
inline constexpr std::int64_t UP_UV_OPTION_TOUCH = 2;
inline constexpr std::int64_t UP_UV_OPTION_FINGERPRINT = 4;
inline constexpr std::int64_t UP_UV_OPTION_PIN = 8;

// Value width of a settings id: 5 for the clock, 6 for the timeouts, 9 for the hint,
// 1 for every other id, recognised or not.
std::size_t settings_value_width(std::int64_t type_id) noexcept;

// The short reading: version byte, clock and hint.
struct SettingsView {
  std::int64_t version = 0;
  std::optional<std::int64_t> timestamp;
  std::optional<TzHint> tz;

  friend bool operator==(const SettingsView&, const SettingsView&) = default;
};

// A decoded setting: a flag, an integer (byte value, timeout or mask) or a timeout pair.
using SettingValue = std::variant<bool, std::int64_t, std::array<std::int64_t, 2>>;

// Settings by key name, in the order the decoder filed them (a key set again keeps its
// place). Equality ignores the order.
class SettingsValues {
 public:
  using Item = std::pair<std::string, SettingValue>;

  void set(std::string_view key, SettingValue value);
  const SettingValue* find(std::string_view key) const noexcept;
  std::size_t size() const noexcept { return items_.size(); }
  bool empty() const noexcept { return items_.empty(); }
  std::vector<Item>::const_iterator begin() const noexcept { return items_.begin(); }
  std::vector<Item>::const_iterator end() const noexcept { return items_.end(); }

  friend bool operator==(const SettingsValues& a, const SettingsValues& b);

 private:
  std::vector<Item> items_;
};

// The full reading of a values (P1 0) or policy (P1 1) answer.
struct DecodedSettings {
  std::int64_t p1 = 0;
  std::int64_t version = 0;
  SettingsValues values;
  std::vector<int> absent;       // expected ids no item carried, ascending
  std::optional<std::int64_t> device_unix_ts;
  std::optional<TzHint> tz;
  std::vector<int> unknown_ids;  // the unrecognised id decoding stopped at, if any
  bool complete = true;

  friend bool operator==(const DecodedSettings&, const DecodedSettings&) = default;
};

// Lenient: any version; an item cut by the end is dropped; unrecognised ids are
// skipped as one-byte items. Refuses only an empty body.
SettingsView parse_settings_body(std::string_view body);
// Strict: P1 0 or 1, version 1; stops at an unrecognised id or a cut item and says so
// in the record. Refuses a mask bit index above 7.
DecodedSettings decode_settings_body(std::string_view body,
                                     std::int64_t p1 = SETTINGS_P1_VALUES);
// SHA-256 (64 lower-case hex digits) of the canonical compact JSON text of the values
// reading and the optional policy reading. Covers the settings, the absent ids other
// than the clock, the hint, the unrecognised id and completeness; not the clock value,
// the version or the P1.
std::string settings_fingerprint(const DecodedSettings& values,
                                 const DecodedSettings* policy = nullptr);
inline std::string settings_fingerprint(const DecodedSettings& values,
                                        const DecodedSettings& policy) {
  return settings_fingerprint(values, &policy);
}
// The JSON text that settings_fingerprint digests.
std::string settings_fingerprint_text(const DecodedSettings& values,
                                      const DecodedSettings* policy = nullptr);

}  // namespace talvenor::devices

#pragma once

// Pure parsers of a bridge's advertisement replies on the v1 debug channel: the
// advertisement ring reply (a batch of 13-byte summaries, or one advertisement's
// payload) and the Bluetooth LE advertising data (AD structures) in that payload,
// including the badge binary local name. No state; any thread may call them.
//
// Results are typed records whose to_json forms give the maps the bridge, badge and
// device-manager code log and forward: same keys, key order and texts.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "devices/protocol/mgmt_hid_frame.h"  // ADV_SUMMARY_SIZE: the same 13-byte summary as v2

namespace talvenor::devices {

// ---- advertisement ring reply ------------------------------------------------------

inline constexpr int ADV_RING_SUBCMD_SUMMARIES = 0;
inline constexpr int ADV_RING_SUBCMD_PAYLOAD = 1;

struct AdvRingSummary {
  std::string addr;  // "C3:11:22:33:44:55", most significant byte first
  int addr_type = 0;  // 0..3
  int adv_type = 0;
  int rssi = 0;  // dBm, negative
  int ch_index = 0;
  std::uint32_t ts_delta_ms = 0;  // 24-bit
  std::string addr_raw_le;  // the six address bytes in wire order, upper-case hex
  std::string summary_hex;  // the whole summary, upper-case hex
  // Index in the reply, dropped invalid summaries counted: its sequence number is
  // the batch's start_seq_ret plus this.
  int position = 0;
};

struct AdvRingBatch {
  std::uint32_t start_seq_ret = 0;
  int entries_ret = 0;  // summaries kept, not the count announced
  int summary_size = static_cast<int>(ADV_SUMMARY_SIZE);
  std::vector<AdvRingSummary> summaries;  // wire order, invalid ones left out
  int invalid_dropped = 0;
};

struct AdvRingPayload {
  std::uint32_t seq = 0;
  int payload_len_ret = 0;
  int payload_len_tot = 0;
  std::string payload_bytes;  // raw AD structures; cut at the end of the reply
};

using AdvRingReply = std::variant<AdvRingBatch, AdvRingPayload>;

// The reply packet without its instruction byte; empty for an empty packet.
std::string recv_payload_from_response(std::string_view resp);

// Either form of the ring reply, or nullopt when the reply carries no usable answer
// (too short, unknown sub-command, bad summary size, more summaries announced than
// it holds, or only invalid summaries).
std::optional<AdvRingReply> parse_adv_ring_response(std::string_view payload);
// Same as parse_adv_ring_response.
std::optional<AdvRingReply> parse_le_adv_report(std::string_view payload);

// A byte read as two's-complement signed (values above 127 lose 256).
constexpr int parse_signed_int8(int value) noexcept { return value > 127 ? value - 256 : value; }
// The first byte read as signed; std::out_of_range on empty input.
int parse_signed_int8(std::string_view bytes);

nlohmann::ordered_json to_json(const AdvRingSummary& summary);
nlohmann::ordered_json to_json(const AdvRingBatch& batch);
nlohmann::ordered_json to_json(const AdvRingPayload& reply);  // payload_bytes as binary
nlohmann::ordered_json to_json(const AdvRingReply& reply);

// ---- advertising data ----------------------------------------------------------------

struct RawAd {
  int type = 0;
  std::string data;  // lower-case hex, type byte excluded
};

struct XqStatusBits {
  bool moving = false;
  bool steps = false;
  bool double_tap = false;
  bool tilt = false;
  bool has_credentials = false;
  int panic = 0;
};

struct XqPowerTime {
  bool low_power = false;
  bool log_on_cancel = false;
  bool crash_active = false;
  int rtc_hour = 0;
  int rtc_minute = 0;
};

// Badge status carried in a 14-byte binary local name ("XQ", "_" or "@", 11 bytes).
struct XqPayload {
  std::string fw_version;  // "major.minor.patch"
  int hw_version = 0;
  XqStatusBits status_bits;
  XqPowerTime power_time;
  int crash_code = 0;
};

struct ParsedAdvertisement {
  std::optional<std::string> name;
  std::optional<std::string> short_name;
  std::string device_type = "Unknown";
  std::optional<std::string> manufacturer;
  std::vector<std::string> services;  // "0x180F", or 128-bit UUIDs in upper case
  std::optional<int> tx_power;
  std::vector<RawAd> raw_ads;
  std::optional<XqPayload> xq_payload;
  std::optional<std::string> display_name;
  std::optional<std::string> device_identifier;
};

// The AD structures of one advertisement; nullopt (the empty map) for empty input.
// `mac`: the advertiser's address text, used for a badge binary name's identifier.
// Never throws for any bytes: reading stops at a zero length or at a structure that
// runs past the end; names lose invalid UTF-8.
std::optional<ParsedAdvertisement> parse_ad_structures(
    std::string_view payload_bytes, std::optional<std::string_view> mac = std::nullopt);

// Building blocks, exposed for callers that meet single structures.
// UUIDs of a service-list structure, `uuid_len` 2 or 16; a short last piece is skipped.
std::vector<std::string> parse_service_uuids(std::string_view data, int uuid_len);
// (company label, device type) of manufacturer-specific data (company id first).
std::pair<std::optional<std::string>, std::optional<std::string>> parse_manufacturer_data(
    std::string_view data);
bool is_xq_binary_local_name(std::string_view ad_data) noexcept;
// Expects a name for which is_xq_binary_local_name holds; std::out_of_range when shorter.
XqPayload parse_xq_binary_name(std::string_view ad_data);

nlohmann::ordered_json to_json(const XqPayload& payload);
nlohmann::ordered_json to_json(const ParsedAdvertisement& parsed);
// The empty map for nullopt.
nlohmann::ordered_json to_json(const std::optional<ParsedAdvertisement>& parsed);

// UTF-8 text with every invalid sequence dropped (no substitute character).
std::string utf8_dropping_invalid(std::string_view bytes);

// ---- bridge connection info ------------------------------------------------------------

// Payload of a BRIDGE_CONN_INFO reply (the reply without its instruction byte).
inline constexpr std::size_t BRIDGE_CONN_INFO_MIN_PAYLOAD = 63;
inline constexpr std::size_t CONN_SLOT_SIZE = 30;
inline constexpr std::size_t CONN_SLOT_NAME_LEN_OFFSET = 15;
inline constexpr std::size_t CONN_SLOT_NAME_OFFSET = 16;
inline constexpr std::size_t CONN_SLOT_NAME_MAX = 14;  // also a badge binary name's length

// Identity of a connected slot's peer, as the BLE identity resolver gives it.
struct ConnSlotIdentity {
  std::optional<std::string> device_id;
  std::optional<std::string> mac_address_natural;
  std::string mac_orientation;
};

// One connection slot; only `connected` means anything for an empty slot.
struct ConnSlot {
  bool connected = false;
  int addr_type = 0;
  std::string mac_address;  // "AA:BB:CC:DD:EE:FF", most significant byte first
  int rssi = 0;             // -128..127
  std::uint16_t conn_handle = 0;
  std::uint32_t connected_for_ms = 0;
  std::string name;  // UTF-8; zero characters inside the length kept
  std::optional<ConnSlotIdentity> identity;
};

struct BridgeConnInfo {
  int proto_version = 0;
  int total_connected = 0;
  bool force_target_active = false;
  ConnSlot primary;
  ConnSlot secondary;
};

// One 30-byte slot; a short, missing or empty slot is {"connected": false}.
ConnSlot decode_conn_slot(std::optional<std::string_view> slot_bytes);
// nullopt (the empty map) for a missing payload or one under 63 bytes; bytes from
// 63 on are ignored.
std::optional<BridgeConnInfo> parse_bridge_conn_info(std::optional<std::string_view> payload);

nlohmann::ordered_json to_json(const ConnSlot& slot);
nlohmann::ordered_json to_json(const BridgeConnInfo& info);
// The empty map for nullopt.
nlohmann::ordered_json to_json(const std::optional<BridgeConnInfo>& info);

}  // namespace talvenor::devices

#include "devices/protocol/read_ble_adv.h"

#include <algorithm>
#include <cstdio>
#include <stdexcept>

#include "core/bytes.h"
#include "core/pytext.h"
#include "devices/ble_mac.h"
#include "platform/utf8.h"

namespace talvenor::devices {
namespace {

using nlohmann::ordered_json;

std::uint8_t byte_at(std::string_view s, std::size_t i) noexcept {
  return static_cast<std::uint8_t>(s[i]);
}

std::uint32_t le32(std::string_view s, std::size_t i) noexcept {
  return static_cast<std::uint32_t>(byte_at(s, i)) | static_cast<std::uint32_t>(byte_at(s, i + 1)) << 8 |
         static_cast<std::uint32_t>(byte_at(s, i + 2)) << 16 |
         static_cast<std::uint32_t>(byte_at(s, i + 3)) << 24;
}

void append_hex_upper(std::string& out, std::uint8_t b) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  out.push_back(kDigits[b >> 4]);
  out.push_back(kDigits[b & 0x0F]);
}

// Six little-endian address bytes as "AA:BB:CC:DD:EE:FF", most significant first.
std::string addr_text(std::string_view le) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  char buf[17];
  for (int i = 0; i < 6; ++i) {
    const std::uint8_t b = byte_at(le, static_cast<std::size_t>(5 - i));
    buf[3 * i] = kDigits[b >> 4];
    buf[3 * i + 1] = kDigits[b & 0x0F];
    if (i < 5) buf[3 * i + 2] = ':';
  }
  return std::string(buf, sizeof buf);
}

std::string hex_upper(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (char c : bytes) append_hex_upper(out, static_cast<std::uint8_t>(c));
  return out;
}

std::optional<AdvRingBatch> parse_summary_form(std::string_view p) {
  const std::size_t len = p.size();
  if (len < 6) return std::nullopt;
  AdvRingBatch batch;
  batch.start_seq_ret = le32(p, 1);
  const std::size_t announced = byte_at(p, 5);
  const std::size_t size = len > 6 ? byte_at(p, 6) : ADV_SUMMARY_SIZE;
  if (size != ADV_SUMMARY_SIZE) return std::nullopt;
  const std::size_t capacity = len > 7 ? (len - 7) / ADV_SUMMARY_SIZE : 0;
  if (announced > capacity) return std::nullopt;

  batch.summaries.reserve(announced);
  std::size_t pos = 7;
  for (std::size_t n = 0; n < announced && pos + size <= len; ++n, pos += size) {
    const std::string_view s = p.substr(pos, size);
    const int addr_type = byte_at(s, 6);
    const int rssi = parse_signed_int8(byte_at(s, 8));
    if (addr_type > 3 || rssi >= 0) {
      ++batch.invalid_dropped;
      continue;
    }
    AdvRingSummary& out = batch.summaries.emplace_back();
    out.addr = addr_text(s);
    out.addr_type = addr_type;
    out.adv_type = byte_at(s, 7);
    out.rssi = rssi;
    out.ch_index = byte_at(s, 9);
    out.ts_delta_ms = static_cast<std::uint32_t>(byte_at(s, 10)) |
                      static_cast<std::uint32_t>(byte_at(s, 11)) << 8 |
                      static_cast<std::uint32_t>(byte_at(s, 12)) << 16;
    out.addr_raw_le = hex_upper(s.substr(0, 6));
    out.summary_hex = hex_upper(s);
    out.position = static_cast<int>(n);
  }
  if (batch.invalid_dropped > 0 && batch.summaries.empty()) return std::nullopt;
  batch.entries_ret = static_cast<int>(batch.summaries.size());
  return batch;
}

std::optional<AdvRingPayload> parse_payload_form(std::string_view p) {
  const std::size_t len = p.size();
  if (len < 6) return std::nullopt;
  AdvRingPayload reply;
  reply.seq = le32(p, 1);
  reply.payload_len_ret = byte_at(p, 5);
  reply.payload_len_tot = len > 6 ? byte_at(p, 6) : 0;
  if (reply.payload_len_ret > 0 && len > 7) {
    reply.payload_bytes = std::string(p.substr(7, static_cast<std::size_t>(reply.payload_len_ret)));
  }
  return reply;
}

std::string uuid128(std::string_view piece) {
  std::string out;
  out.reserve(36);
  for (int i = 15; i >= 0; --i) {
    append_hex_upper(out, byte_at(piece, static_cast<std::size_t>(i)));
    if (i == 12 || i == 10 || i == 8 || i == 6) out.push_back('-');
  }
  return out;
}

struct Company {
  int id;
  const char* label;
  const char* device_type;  // nullptr: none (Apple's is decided by its sub-type)
};

// Ericsson holds identifier 0 in the published Bluetooth company list.
constexpr Company kCompanies[] = {
    {0x004C, "Apple", nullptr},          {0x0006, "Microsoft", "Microsoft Device"},
    {0x00E0, "Google", nullptr},         {0x0059, "Nordic Semiconductor", "Nordic Device"},
    {0x0087, "Garmin", "Garmin Device"}, {0x0075, "Samsung", nullptr},
    {0x000F, "Broadcom", nullptr},       {0x0000, "Ericsson", nullptr},
};
constexpr int kCompanyApple = 0x004C;

std::optional<std::string> apple_device_type(std::string_view rest) {
  if (rest.size() < 2) return std::nullopt;
  switch (byte_at(rest, 0)) {
    case 2:
      if (rest.size() >= 21) return "iBeacon";
      return std::nullopt;
    case 16: return "Apple Device";
    case 7: return "AirPods";
    case 1: return "Apple Watch";
    default: return std::nullopt;
  }
}

ordered_json opt_text(const std::optional<std::string>& v) {
  return v ? ordered_json(*v) : ordered_json(nullptr);
}

}  // namespace

std::string recv_payload_from_response(std::string_view resp) {
  if (resp.empty()) return {};
  return std::string(resp.substr(1));
}

std::optional<AdvRingReply> parse_adv_ring_response(std::string_view payload) {
  if (payload.size() < 2) return std::nullopt;
  switch (byte_at(payload, 0)) {
    case ADV_RING_SUBCMD_SUMMARIES:
      if (auto batch = parse_summary_form(payload)) return AdvRingReply(std::move(*batch));
      return std::nullopt;
    case ADV_RING_SUBCMD_PAYLOAD:
      if (auto reply = parse_payload_form(payload)) return AdvRingReply(std::move(*reply));
      return std::nullopt;
    default:
      return std::nullopt;
  }
}

std::optional<AdvRingReply> parse_le_adv_report(std::string_view payload) {
  return parse_adv_ring_response(payload);
}

int parse_signed_int8(std::string_view bytes) {
  if (bytes.empty()) throw std::out_of_range("index out of range");
  return parse_signed_int8(static_cast<int>(byte_at(bytes, 0)));
}

ordered_json to_json(const AdvRingSummary& s) {
  ordered_json j = ordered_json::object();
  j["addr"] = s.addr;
  j["addr_type"] = s.addr_type;
  j["adv_type"] = s.adv_type;
  j["rssi"] = s.rssi;
  j["ch_index"] = s.ch_index;
  j["ts_delta_ms"] = s.ts_delta_ms;
  j["addr_raw_le"] = s.addr_raw_le;
  j["summary_hex"] = s.summary_hex;
  return j;
}

ordered_json to_json(const AdvRingBatch& b) {
  ordered_json j = ordered_json::object();
  j["subcmd"] = ADV_RING_SUBCMD_SUMMARIES;
  j["start_seq_ret"] = b.start_seq_ret;
  j["entries_ret"] = b.entries_ret;
  j["summary_size"] = b.summary_size;
  ordered_json list = ordered_json::array();
  for (const AdvRingSummary& s : b.summaries) list.push_back(to_json(s));
  j["summaries"] = std::move(list);
  j["invalid_dropped"] = b.invalid_dropped;
  return j;
}

ordered_json to_json(const AdvRingPayload& r) {
  ordered_json j = ordered_json::object();
  j["subcmd"] = ADV_RING_SUBCMD_PAYLOAD;
  j["seq"] = r.seq;
  j["payload_len_ret"] = r.payload_len_ret;
  j["payload_len_tot"] = r.payload_len_tot;
  j["payload_bytes"] =
      ordered_json::binary(std::vector<std::uint8_t>(r.payload_bytes.begin(), r.payload_bytes.end()));
  return j;
}

ordered_json to_json(const AdvRingReply& reply) {
  return std::visit([](const auto& r) { return to_json(r); }, reply);
}

std::vector<std::string> parse_service_uuids(std::string_view data, int uuid_len) {
  std::vector<std::string> out;
  if (uuid_len != 2 && uuid_len != 16) return out;
  const auto w = static_cast<std::size_t>(uuid_len);
  for (std::size_t i = 0; i + w <= data.size(); i += w) {
    if (w == 2) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "0x%04X", byte_at(data, i) | byte_at(data, i + 1) << 8);
      out.emplace_back(buf);
    } else {
      out.push_back(uuid128(data.substr(i, w)));
    }
  }
  return out;
}

std::pair<std::optional<std::string>, std::optional<std::string>> parse_manufacturer_data(
    std::string_view data) {
  if (data.size() < 2) return {std::nullopt, std::nullopt};
  const int company = byte_at(data, 0) | byte_at(data, 1) << 8;
  const std::string_view rest = data.substr(2);
  for (const Company& c : kCompanies) {
    if (c.id != company) continue;
    if (company == kCompanyApple) return {c.label, apple_device_type(rest)};
    return {c.label, c.device_type ? std::optional<std::string>(c.device_type) : std::nullopt};
  }
  char label[16];
  std::snprintf(label, sizeof label, "Company-%04X", static_cast<unsigned>(company));
  return {std::string(label), std::nullopt};
}

bool is_xq_binary_local_name(std::string_view ad_data) noexcept {
  return ad_data.size() == 14 && ad_data[0] == 'X' && ad_data[1] == 'Q' &&
         (ad_data[2] == '_' || ad_data[2] == '@');
}

XqPayload parse_xq_binary_name(std::string_view d) {
  if (d.size() < 14) throw std::out_of_range("index out of range");
  XqPayload x;
  x.fw_version = std::to_string(byte_at(d, 3)) + "." + std::to_string(byte_at(d, 4)) + "." +
                 std::to_string(byte_at(d, 5) << 8 | byte_at(d, 6));
  x.hw_version = byte_at(d, 7) << 8 | byte_at(d, 8);
  const int status = byte_at(d, 9);
  x.status_bits = {(status & 0x01) != 0, (status & 0x02) != 0, (status & 0x04) != 0,
                   (status & 0x08) != 0, (status & 0x10) != 0, (status >> 5) & 0x07};
  const int power = byte_at(d, 10) | byte_at(d, 11) << 8;
  x.power_time = {(power & 0x0001) != 0, (power & 0x0002) != 0, (power & 0x0004) != 0,
                  (power >> 5) & 0x1F, (power >> 10) & 0x3F};
  x.crash_code = byte_at(d, 12) | byte_at(d, 13) << 8;
  return x;
}

std::optional<ParsedAdvertisement> parse_ad_structures(std::string_view payload,
                                                       std::optional<std::string_view> mac) {
  if (payload.empty()) return std::nullopt;
  const bool have_mac = mac && !mac->empty();
  ParsedAdvertisement adv;
  const std::size_t n = payload.size();
  std::size_t p = 0;
  while (p < n) {
    const std::size_t length = byte_at(payload, p);
    ++p;
    if (length == 0 || p + length > n) break;
    const int type = byte_at(payload, p);
    const std::string_view data = payload.substr(p + 1, length - 1);
    p += length;
    adv.raw_ads.push_back({type, core::hex_encode(data)});

    switch (type) {
      case 0x02:
      case 0x03:
      case 0x06:
      case 0x07: {
        std::vector<std::string> uuids = parse_service_uuids(data, type <= 0x03 ? 2 : 16);
        for (std::string& u : uuids) adv.services.push_back(std::move(u));
        break;
      }
      case 0x08:
      case 0x09: {
        std::optional<std::string>& target = type == 0x08 ? adv.short_name : adv.name;
        if (!is_xq_binary_local_name(data)) {
          target = utf8_dropping_invalid(data);
          break;
        }
        adv.xq_payload = parse_xq_binary_name(data);
        std::string text = "XQ";
        text.push_back(data[2]);
        if (have_mac) {
          for (char c : core::pytext::upper(utf8_dropping_invalid(*mac))) {
            if (c != ':') text.push_back(c);
          }
        }
        target = std::move(text);
        break;
      }
      case 0x0A:
        if (!data.empty()) adv.tx_power = parse_signed_int8(static_cast<int>(byte_at(data, 0)));
        break;
      case 0xFF: {
        auto [label, device_type] = parse_manufacturer_data(data);
        adv.manufacturer = std::move(label);
        if (device_type) adv.device_type = std::move(*device_type);
        break;
      }
      default:
        break;
    }
  }

  if (adv.name && !adv.name->empty()) {
    adv.display_name = adv.name;
  } else {
    adv.display_name = adv.short_name;
  }
  if (adv.xq_payload && have_mac) {
    adv.device_identifier = std::string(*mac);
  } else if (adv.display_name && !adv.display_name->empty()) {
    const std::string& shown = *adv.display_name;
    const std::size_t at = shown.find('@');
    if (at != std::string::npos && shown.find('@', at + 1) == std::string::npos) {
      adv.device_identifier = std::string(core::pytext::strip(std::string_view(shown).substr(at + 1)));
    }
  }
  return adv;
}

ordered_json to_json(const XqPayload& x) {
  ordered_json status = ordered_json::object();
  status["moving"] = x.status_bits.moving;
  status["steps"] = x.status_bits.steps;
  status["double_tap"] = x.status_bits.double_tap;
  status["tilt"] = x.status_bits.tilt;
  status["has_credentials"] = x.status_bits.has_credentials;
  status["panic"] = x.status_bits.panic;
  ordered_json power = ordered_json::object();
  power["low_power"] = x.power_time.low_power;
  power["log_on_cancel"] = x.power_time.log_on_cancel;
  power["crash_active"] = x.power_time.crash_active;
  power["rtc_hour"] = x.power_time.rtc_hour;
  power["rtc_minute"] = x.power_time.rtc_minute;
  ordered_json j = ordered_json::object();
  j["fw_version"] = x.fw_version;
  j["hw_version"] = x.hw_version;
  j["status_bits"] = std::move(status);
  j["power_time"] = std::move(power);
  j["crash_code"] = x.crash_code;
  return j;
}

ordered_json to_json(const ParsedAdvertisement& a) {
  ordered_json j = ordered_json::object();
  j["name"] = opt_text(a.name);
  j["short_name"] = opt_text(a.short_name);
  j["device_type"] = a.device_type;
  j["manufacturer"] = opt_text(a.manufacturer);
  j["services"] = a.services;
  j["tx_power"] = a.tx_power ? ordered_json(*a.tx_power) : ordered_json(nullptr);
  ordered_json raw = ordered_json::array();
  for (const RawAd& r : a.raw_ads) {
    ordered_json one = ordered_json::object();
    one["type"] = r.type;
    one["data"] = r.data;
    raw.push_back(std::move(one));
  }
  j["raw_ads"] = std::move(raw);
  j["xq_payload"] = a.xq_payload ? to_json(*a.xq_payload) : ordered_json(nullptr);
  j["display_name"] = opt_text(a.display_name);
  j["device_identifier"] = opt_text(a.device_identifier);
  return j;
}

ordered_json to_json(const std::optional<ParsedAdvertisement>& parsed) {
  return parsed ? to_json(*parsed) : ordered_json::object();
}

// ---- bridge connection info ------------------------------------------------------------

std::string utf8_dropping_invalid(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const platform::utf8::Decoded d = platform::utf8::decode(bytes, i);
    if (d.valid) out.append(bytes.substr(i, d.len));
    i += d.len;
  }
  return out;
}

ConnSlot decode_conn_slot(std::optional<std::string_view> slot_bytes) {
  ConnSlot slot;
  if (!slot_bytes || slot_bytes->size() < CONN_SLOT_SIZE || byte_at(*slot_bytes, 0) == 0) return slot;
  const std::string_view s = *slot_bytes;
  slot.connected = true;
  slot.addr_type = byte_at(s, 1);
  slot.mac_address = addr_text(s.substr(2, 6));
  slot.rssi = parse_signed_int8(byte_at(s, 8));
  slot.conn_handle = static_cast<std::uint16_t>(byte_at(s, 9) | byte_at(s, 10) << 8);
  slot.connected_for_ms = le32(s, 11);
  const std::size_t name_len = std::min<std::size_t>(byte_at(s, CONN_SLOT_NAME_LEN_OFFSET), CONN_SLOT_NAME_MAX);
  const std::string_view name = s.substr(CONN_SLOT_NAME_OFFSET, name_len);
  if (name_len == CONN_SLOT_NAME_MAX && name[0] == 'X' && name[1] == 'Q' && (name[2] == '_' || name[2] == '@')) {
    // A badge binary local name carries status bytes, not text: name it by its address.
    slot.name = std::string("XQ") + name[2];
    for (char c : slot.mac_address) {
      if (c != ':') slot.name.push_back(c);
    }
  } else {
    slot.name = utf8_dropping_invalid(name);
  }
  const BleIdentity id =
      resolve_ble_identity(MacArg::text(slot.mac_address), std::string_view(slot.name), slot.addr_type, true);
  slot.identity = ConnSlotIdentity{id.device_id, id.mac_natural, id.orientation};
  return slot;
}

std::optional<BridgeConnInfo> parse_bridge_conn_info(std::optional<std::string_view> payload) {
  if (!payload || payload->size() < BRIDGE_CONN_INFO_MIN_PAYLOAD) return std::nullopt;
  const std::string_view p = *payload;
  BridgeConnInfo info;
  info.proto_version = byte_at(p, 0);
  info.total_connected = byte_at(p, 1);
  info.force_target_active = byte_at(p, 2) != 0;
  info.primary = decode_conn_slot(p.substr(3, CONN_SLOT_SIZE));
  info.secondary = decode_conn_slot(p.substr(3 + CONN_SLOT_SIZE, CONN_SLOT_SIZE));
  return info;
}

ordered_json to_json(const ConnSlot& slot) {
  ordered_json j = ordered_json::object();
  j["connected"] = slot.connected;
  if (!slot.connected) return j;
  j["addr_type"] = slot.addr_type;
  j["mac_address"] = slot.mac_address;
  j["rssi"] = slot.rssi;
  j["conn_handle"] = slot.conn_handle;
  j["connected_for_ms"] = slot.connected_for_ms;
  j["name"] = slot.name;
  if (slot.identity) {
    j["device_id"] = opt_text(slot.identity->device_id);
    j["mac_address_natural"] = opt_text(slot.identity->mac_address_natural);
    j["mac_orientation"] = slot.identity->mac_orientation;
  }
  return j;
}

ordered_json to_json(const BridgeConnInfo& info) {
  ordered_json j = ordered_json::object();
  j["proto_version"] = info.proto_version;
  j["total_connected"] = info.total_connected;
  j["force_target_active"] = info.force_target_active;
  j["primary"] = to_json(info.primary);
  j["secondary"] = to_json(info.secondary);
  return j;
}

ordered_json to_json(const std::optional<BridgeConnInfo>& info) {
  return info ? to_json(*info) : ordered_json::object();
}

}  // namespace talvenor::devices

#include "devices/protocol/extensions.h"

#include <algorithm>
#include <stdexcept>

#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include "core/bytes.h"
#include "core/pytext.h"
#include "devices/protocol/tlv.h"
#include "platform/utf8.h"

namespace talvenor::devices {

namespace {

constexpr std::int64_t MAX_40_BIT = (std::int64_t{1} << 40) - 1;
constexpr std::size_t TIMEOUT_VALUE_LEN = 6;
constexpr int KNOWN_ID_COUNT = 22;  // ids 0..21

std::uint8_t low8(std::int64_t v) noexcept {
  return static_cast<std::uint8_t>(static_cast<std::uint64_t>(v) & 0xFF);
}

void put_be(std::string& out, std::uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

std::uint64_t get_be(const unsigned char* p, int bytes) noexcept {
  std::uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) v = (v << 8) | p[i];
  return v;
}

std::int64_t get_be_i16(const unsigned char* p) noexcept {
  return static_cast<std::int16_t>(static_cast<std::uint16_t>((p[0] << 8) | p[1]));
}

TzHint decode_timezone_value(const unsigned char* p) noexcept {
  return TzHint{get_be_i16(p), static_cast<std::int64_t>(get_be(p + 2, 5)), get_be_i16(p + 7)};
}

std::string_view key_name(int id) noexcept {
  for (const auto& [member, name] : SETTINGS_KEY_NAMES) {
    if (static_cast<int>(member) == id) return name;
  }
  return {};
}

bool is_timeout_id(int id) noexcept { return id >= 1 && id <= 3; }
bool is_value_mask_id(int id) noexcept { return id >= 5 && id <= 7; }

}  // namespace

// ---------------------------------------------------------------------------
// Extension APDUs
// ---------------------------------------------------------------------------

std::string build_cofferon_apdu(std::int64_t command, std::string_view payload) {
  if (payload.size() > 0xFFFF) throw std::invalid_argument("Cofferon APDU payload too large");
  if (command < 0 || command > 0xFF) {
    throw std::invalid_argument("Cofferon command out of range 0..255: " +
                                std::to_string(command));
  }
  std::string out;
  out.reserve(7 + payload.size());
  out.push_back(static_cast<char>(COFFERON_APDU_CLA));
  out.push_back(static_cast<char>(command));
  out.append(2, '\0');
  out.push_back('\0');
  put_be(out, payload.size(), 2);  // 00 00 for an empty payload
  out.append(payload);
  return out;
}

std::string build_cofferon_apdu(ExtensionCommand command, std::string_view payload) {
  return build_cofferon_apdu(static_cast<std::int64_t>(command), payload);
}

std::string build_ext_apdu(std::int64_t ins, std::string_view data, std::int64_t p1,
                           std::int64_t p2) {
  if (data.size() > 0xFFFF) {
    throw std::invalid_argument("APDU body too large: " + std::to_string(data.size()));
  }
  std::string out;
  out.reserve(7 + data.size());
  out.push_back('\0');
  out.push_back(static_cast<char>(low8(ins)));
  out.push_back(static_cast<char>(low8(p1)));
  out.push_back(static_cast<char>(low8(p2)));
  if (data.size() <= 0xFF) {
    out.push_back(static_cast<char>(data.size()));
  } else {
    out.push_back('\0');
    put_be(out, data.size(), 2);
  }
  out.append(data);
  return out;
}

std::string build_ext_apdu(ExtensionCommand ins, std::string_view data, std::int64_t p1,
                           std::int64_t p2) {
  return build_ext_apdu(static_cast<std::int64_t>(ins), data, p1, p2);
}

std::string encode_tlv(std::int64_t tag, std::string_view value) {
  if (value.size() > 0xFFFF) throw std::invalid_argument("TLV value too long");
  return tlv_pack(low8(tag), value);
}

std::string encode_tlv(std::string_view type_char, std::string_view value) {
  const bool one_char =
      !type_char.empty() && platform::utf8::decode(type_char, 0).valid &&
      platform::utf8::decode(type_char, 0).len == type_char.size();
  if (!one_char) {
    throw std::invalid_argument("TLV tag text must be one character, got " +
                                std::to_string(type_char.size()) + " bytes");
  }
  return encode_tlv(static_cast<std::int64_t>(platform::utf8::decode(type_char, 0).cp), value);
}

std::string build_key_value_write_apdu(std::string_view key, std::string_view value) {
  const std::string body = encode_tlv("k", key) + encode_tlv("v", value);
  if (body.size() > MAX_KEY_VALUE_APDU_BODY) {
    throw std::invalid_argument("key+value too large: " + std::to_string(body.size()) + " > " +
                                std::to_string(MAX_KEY_VALUE_APDU_BODY));
  }
  return build_ext_apdu(ExtensionCommand::KEY_VALUE_WRITE, body, KEY_VALUE_P1_TLV);
}

std::string build_key_value_read_apdu(std::string_view key) {
  return build_ext_apdu(ExtensionCommand::KEY_VALUE_READ, encode_tlv("k", key), KEY_VALUE_P1_TLV);
}

std::string build_key_value_delete_apdu(std::string_view key) {
  return build_ext_apdu(ExtensionCommand::KEY_VALUE_DELETE, encode_tlv("k", key),
                        KEY_VALUE_P1_TLV);
}

std::string build_key_derive_apdu(std::string_view key) {
  return build_ext_apdu(ExtensionCommand::KEY_DERIVE, encode_tlv("k", key));
}

std::string build_piv_get_witness_apdu() {
  return build_ext_apdu(ExtensionCommand::PIV_GET_WITNESS);
}

std::string build_piv_auth_mutual_response_apdu(std::string_view response,
                                                std::string_view challenge) {
  return build_ext_apdu(ExtensionCommand::PIV_AUTH_MUTUAL_RESPONSE,
                        encode_tlv("r", response) + encode_tlv("c", challenge));
}

// ---------------------------------------------------------------------------
// Badge time and settings payload
// ---------------------------------------------------------------------------

std::string encode_timestamp_tv(std::int64_t unix_ts) {
  if (unix_ts < 0 || unix_ts > MAX_40_BIT) {
    throw std::invalid_argument("timestamp out of 40-bit range: " + std::to_string(unix_ts));
  }
  std::string out;
  put_be(out, static_cast<std::uint64_t>(unix_ts), 5);
  return out;
}

void check_offset(std::string_view name, std::int64_t minutes) {
  if (minutes < TZ_OFFSET_MIN_MINUTES || minutes > TZ_OFFSET_MAX_MINUTES) {
    throw std::invalid_argument(std::string(name) + " out of +/-48h range: " +
                                std::to_string(minutes));
  }
}

std::string encode_timezone_tv(const TzHint& tz) {
  check_offset("offset_now", tz.offset_now);
  check_offset("offset_after", tz.offset_after);
  if (tz.next_dst_change < 0 || tz.next_dst_change > MAX_40_BIT) {
    throw std::invalid_argument("next_dst_change out of 40-bit range: " +
                                std::to_string(tz.next_dst_change));
  }
  std::string out;
  out.reserve(SETTINGS_TIMEZONE_LEN);
  put_be(out, static_cast<std::uint16_t>(tz.offset_now), 2);
  put_be(out, static_cast<std::uint64_t>(tz.next_dst_change), 5);
  put_be(out, static_cast<std::uint16_t>(tz.offset_after), 2);
  return out;
}

std::string build_settings_payload(std::optional<std::int64_t> unix_ts,
                                   const std::optional<TzHint>& tz) {
  if (!unix_ts && !tz) throw std::invalid_argument("nothing to store: pass unix_ts and/or tz");
  std::string out(1, static_cast<char>(SETTINGS_PAYLOAD_VERSION));
  if (unix_ts) {
    out.push_back(static_cast<char>(SETTINGS_POLICY_ID_TIMESTAMP));
    out += encode_timestamp_tv(*unix_ts);
  }
  if (tz) {
    out.push_back(static_cast<char>(SETTINGS_POLICY_ID_TIMEZONE));
    out += encode_timezone_tv(*tz);
  }
  return out;
}

std::string build_store_settings_apdu(std::string_view payload) {
  if (payload.size() > 0xFF) {
    throw std::invalid_argument("STORE_SETTINGS payload too large for short APDU");
  }
  return build_ext_apdu(ExtensionCommand::STORE_SETTINGS, payload);
}

std::string build_store_time_apdu(std::optional<std::int64_t> unix_ts,
                                  const std::optional<TzHint>& tz) {
  return build_store_settings_apdu(build_settings_payload(unix_ts, tz));
}

std::string build_store_timestamp_apdu(std::int64_t unix_ts) {
  return build_store_time_apdu(unix_ts, std::nullopt);
}

std::string build_load_settings_apdu(std::int64_t p1) {
  if (p1 != SETTINGS_P1_VALUES && p1 != SETTINGS_P1_POLICY) {
    throw std::invalid_argument("LOAD_SETTINGS P1 must be 0 or 1, got " + std::to_string(p1));
  }
  return build_ext_apdu(ExtensionCommand::LOAD_SETTINGS, {}, p1);
}

// ---------------------------------------------------------------------------
// Badge settings reading
// ---------------------------------------------------------------------------

std::size_t settings_value_width(std::int64_t type_id) noexcept {
  if (type_id == SETTINGS_POLICY_ID_TIMESTAMP) return SETTINGS_TIMESTAMP_LEN;
  if (type_id >= 1 && type_id <= 3) return TIMEOUT_VALUE_LEN;
  if (type_id == SETTINGS_POLICY_ID_TIMEZONE) return SETTINGS_TIMEZONE_LEN;
  return 1;
}

void SettingsValues::set(std::string_view key, SettingValue value) {
  for (auto& item : items_) {
    if (item.first == key) {
      item.second = std::move(value);
      return;
    }
  }
  if (items_.empty()) items_.reserve(8);  // one allocation for a typical reading
  items_.emplace_back(std::string(key), std::move(value));
}

const SettingValue* SettingsValues::find(std::string_view key) const noexcept {
  for (const auto& item : items_) {
    if (item.first == key) return &item.second;
  }
  return nullptr;
}

bool operator==(const SettingsValues& a, const SettingsValues& b) {
  if (a.size() != b.size()) return false;
  for (const auto& [key, value] : a) {
    const SettingValue* other = b.find(key);
    if (!other || !(*other == value)) return false;
  }
  return true;
}

SettingsView parse_settings_body(std::string_view body) {
  if (body.empty()) throw std::invalid_argument("empty settings body");
  const auto* p = reinterpret_cast<const unsigned char*>(body.data());
  const std::size_t n = body.size();
  SettingsView view;
  view.version = p[0];
  std::size_t pos = 1;
  while (pos < n) {
    const int id = p[pos++];
    const std::size_t width = settings_value_width(id);
    if (n - pos < width) break;  // a cut last item is dropped
    if (id == SETTINGS_POLICY_ID_TIMESTAMP) {
      view.timestamp = static_cast<std::int64_t>(get_be(p + pos, 5));
    } else if (id == SETTINGS_POLICY_ID_TIMEZONE) {
      view.tz = decode_timezone_value(p + pos);
    }
    pos += width;
  }
  return view;
}

DecodedSettings decode_settings_body(std::string_view body, std::int64_t p1) {
  if (p1 != SETTINGS_P1_VALUES && p1 != SETTINGS_P1_POLICY) {
    throw std::invalid_argument("unknown settings P1: " + std::to_string(p1));
  }
  if (body.empty()) throw std::invalid_argument("empty settings body");
  const auto* p = reinterpret_cast<const unsigned char*>(body.data());
  const std::size_t n = body.size();
  if (p[0] != SETTINGS_PAYLOAD_VERSION) {
    throw std::invalid_argument("unsupported settings version: " + std::to_string(p[0]));
  }
  const bool policy = p1 == SETTINGS_P1_POLICY;

  DecodedSettings out;
  out.p1 = p1;
  out.version = p[0];
  SettingsValues masks;
  std::array<bool, KNOWN_ID_COUNT> seen{};
  std::size_t pos = 1;
  while (pos < n) {
    const int id = p[pos];
    if (id >= KNOWN_ID_COUNT) {
      out.unknown_ids.push_back(id);
      out.complete = false;
      break;
    }
    const std::size_t width = settings_value_width(id);
    if (n - pos - 1 < width) {
      out.complete = false;
      break;
    }
    const unsigned char* v = p + pos + 1;
    pos += 1 + width;
    seen[id] = true;
    if (id == SETTINGS_POLICY_ID_TIMESTAMP) {
      out.device_unix_ts = static_cast<std::int64_t>(get_be(v, 5));
    } else if (id == SETTINGS_POLICY_ID_TIMEZONE) {
      out.tz = decode_timezone_value(v);
    } else if (is_timeout_id(id)) {
      const auto first = static_cast<std::int64_t>(get_be(v, 3));
      const auto second = static_cast<std::int64_t>(get_be(v + 3, 3));
      if (policy) {
        out.values.set(key_name(id), std::array<std::int64_t, 2>{first, second});
      } else {
        out.values.set(key_name(id), first);
      }
    } else if (policy || is_value_mask_id(id)) {
      const int bit = v[0];
      if (bit > 7) {
        throw std::invalid_argument("settings id " + std::to_string(id) + ": mask bit index " +
                                    std::to_string(bit) + " out of range");
      }
      const std::string_view key = key_name(id);
      const SettingValue* old = masks.find(key);
      const std::int64_t mask = old ? std::get<std::int64_t>(*old) : 0;
      masks.set(key, mask | (std::int64_t{1} << bit));
    } else if (id == static_cast<int>(SettingsPolicyId::U2F_OS)) {
      out.values.set(key_name(id), std::int64_t{v[0]});
    } else {
      out.values.set(key_name(id), v[0] != 0);
    }
  }
  for (const auto& [key, mask] : masks) out.values.set(key, mask);
  out.absent.reserve(KNOWN_ID_COUNT);
  for (int id = 0; id < KNOWN_ID_COUNT; ++id) {
    if (policy && id == SETTINGS_POLICY_ID_TIMEZONE) continue;
    if (!seen[id]) out.absent.push_back(id);
  }
  return out;
}

namespace {

using Json = nlohmann::ordered_json;

// A fingerprint part with its five members in name order, so that the compact writer's
// output equals json.dumps(..., sort_keys=True) without a sort pass.
Json empty_part() {
  Json::object_t part;
  part.reserve(5);
  part.emplace_back("absent", Json::array_t{});
  part.emplace_back("complete", true);
  part.emplace_back("tz", nullptr);
  part.emplace_back("unknown_ids", Json::array_t{});
  part.emplace_back("values", Json::object_t{});
  return Json(std::move(part));
}

// Fills `slot` with one reading's part (null for no reading), reusing its containers.
void fill_part(Json& slot, const DecodedSettings* record) {
  if (!record) {
    slot = nullptr;
    return;
  }
  if (!slot.is_object()) slot = empty_part();
  auto member = slot.get_ref<Json::object_t&>().begin();

  auto& absent = member[0].second.get_ref<Json::array_t&>();
  absent.clear();
  for (int id : record->absent) {
    if (id != SETTINGS_POLICY_ID_TIMESTAMP) absent.emplace_back(id);
  }
  member[1].second = record->complete;
  if (record->tz) {
    member[2].second = Json::array_t{record->tz->offset_now, record->tz->next_dst_change,
                                     record->tz->offset_after};
  } else {
    member[2].second = nullptr;
  }
  auto& unknown = member[3].second.get_ref<Json::array_t&>();
  unknown.assign(record->unknown_ids.begin(), record->unknown_ids.end());

  std::array<const SettingsValues::Item*, KNOWN_ID_COUNT> stack_items;
  std::vector<const SettingsValues::Item*> heap_items;
  const SettingsValues::Item** items = stack_items.data();
  if (record->values.size() > stack_items.size()) {
    heap_items.resize(record->values.size());  // only for records made elsewhere
    items = heap_items.data();
  }
  std::size_t n = 0;
  for (const auto& item : record->values) items[n++] = &item;
  std::sort(items, items + n, [](const auto* a, const auto* b) { return a->first < b->first; });
  auto& values = member[4].second.get_ref<Json::object_t&>();
  values.clear();
  for (std::size_t i = 0; i < n; ++i) {
    const SettingValue& value = items[i]->second;
    if (const bool* flag = std::get_if<bool>(&value)) {
      values.emplace_back(items[i]->first, *flag);
    } else if (const std::int64_t* number = std::get_if<std::int64_t>(&value)) {
      values.emplace_back(items[i]->first, *number);
    } else {
      const auto& pair = std::get<std::array<std::int64_t, 2>>(value);
      values.emplace_back(items[i]->first, Json::array_t{pair[0], pair[1]});
    }
  }
}

// The fingerprint text, written into a per-thread document and buffer: refilling them
// keeps their capacity, so a fingerprint costs a few allocations instead of dozens.
const std::string& write_fingerprint_text(const DecodedSettings& values,
                                          const DecodedSettings* policy) {
  struct Scratch {
    Json doc = Json(Json::object_t{{"policy", nullptr}, {"values", nullptr}});
    std::string text;
  };
  thread_local Scratch scratch;
  auto member = scratch.doc.get_ref<Json::object_t&>().begin();
  fill_part(member[0].second, policy);
  fill_part(member[1].second, &values);
  scratch.text.clear();
  core::pytext::dumps_append(scratch.text, scratch.doc, core::pytext::DumpOptions::compact());
  return scratch.text;
}

// The digest algorithm, fetched once: an implicit fetch per digest costs more than
// hashing the text.
const EVP_MD* sha256() {
  static EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return md ? md : EVP_sha256();
}

}  // namespace

std::string settings_fingerprint_text(const DecodedSettings& values,
                                      const DecodedSettings* policy) {
  return write_fingerprint_text(values, policy);
}

std::string settings_fingerprint(const DecodedSettings& values, const DecodedSettings* policy) {
  const std::string& text = write_fingerprint_text(values, policy);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_len = 0;
  if (EVP_Digest(text.data(), text.size(), digest, &digest_len, sha256(), nullptr) != 1) {
    throw std::runtime_error("SHA-256 digest failed");
  }
  return core::hex_encode(std::span<const std::uint8_t>(digest, digest_len));
}

}  // namespace talvenor::devices

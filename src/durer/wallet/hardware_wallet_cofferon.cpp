// The key-storage device's vault: the vendor APDU carried in
// authenticatorGetAssertion, the backup record, and the listing, restore and
// delete built on it.
#include <cstdio>
#include <exception>

#include "core/bytes.h"
#include "core/crypto.h"
#include "core/json.h"
#include "core/pytext.h"
#include "durer/wallet/hardware_wallet.h"
#include "platform/hid.h"

namespace talvenor::durer {

namespace cbor = core::cbor;
using devices::CtapError;

namespace hw {

namespace {

std::string hex_lower(std::string_view data) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(data.size() * 2);
  for (const char c : data) {
    const auto b = static_cast<unsigned char>(c);
    out += digits[b >> 4];
    out += digits[b & 0x0F];
  }
  return out;
}

std::string tag_text(std::uint8_t tag) {
  // The one-character text of the tag, as Python's chr() gives it.
  if (tag < 0x80) return std::string(1, static_cast<char>(tag));
  std::string out;
  out += static_cast<char>(0xC0 | (tag >> 6));
  out += static_cast<char>(0x80 | (tag & 0x3F));
  return out;
}

constexpr char CREDENTIAL_TAGS[] = {'C', 'I', 'N', 'D', 'O', 'R'};

bool is_credential_tag(char c) {
  for (const char t : CREDENTIAL_TAGS) {
    if (t == c) return true;
  }
  return false;
}

}  // namespace

std::string decode_padded_text(std::string_view value) {
  // Plain ASCII decodes to itself: only the trailing NULs go.
  bool ascii = true;
  for (const char c : value) {
    if (static_cast<unsigned char>(c) >= 0x80) {
      ascii = false;
      break;
    }
  }
  if (ascii) {
    std::size_t n = value.size();
    while (n > 0 && value[n - 1] == '\0') --n;
    return std::string(value.substr(0, n));
  }
  std::string out;
  out.reserve(value.size());
  std::size_t i = 0;
  while (i < value.size()) {
    const auto b = static_cast<unsigned char>(value[i]);
    std::size_t len = 0;
    std::uint32_t cp = 0;
    std::uint32_t min = 0;
    if (b < 0x80) {
      out += static_cast<char>(b);
      ++i;
      continue;
    } else if ((b & 0xE0) == 0xC0) {
      len = 2, cp = b & 0x1F, min = 0x80;
    } else if ((b & 0xF0) == 0xE0) {
      len = 3, cp = b & 0x0F, min = 0x800;
    } else if ((b & 0xF8) == 0xF0) {
      len = 4, cp = b & 0x07, min = 0x10000;
    } else {
      ++i;  // a stray continuation or an invalid lead byte is dropped
      continue;
    }
    bool ok = i + len <= value.size();
    for (std::size_t k = 1; ok && k < len; ++k) {
      const auto c = static_cast<unsigned char>(value[i + k]);
      if ((c & 0xC0) != 0x80) ok = false;
      cp = (cp << 6) | (c & 0x3F);
    }
    ok = ok && cp >= min && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
    if (!ok) {
      ++i;
      continue;
    }
    out.append(value.substr(i, len));
    i += len;
  }
  while (!out.empty() && out.back() == '\0') out.pop_back();
  return out;
}

std::string build_cofferon_apdu(int command, std::string_view payload) {
  if (payload.size() > 0xFFFF) throw std::invalid_argument("Cofferon APDU payload too large");
  std::string apdu;
  apdu.reserve(7 + payload.size());
  apdu += '\xFF';
  apdu += static_cast<char>(command & 0xFF);
  apdu.append(2, '\0');
  if (!payload.empty()) {
    apdu += '\0';
    apdu += static_cast<char>(payload.size() >> 8);
    apdu += static_cast<char>(payload.size() & 0xFF);
    apdu.append(payload);
  } else {
    apdu.append(3, '\0');
  }
  return apdu;
}

CofferonDataset parse_cofferon_backup(std::string_view raw) {
  const bool debug = detail::debug_enabled();
  if (debug) detail::log_debug("Cofferon backup raw data length: " + std::to_string(raw.size()) + " bytes");
  CofferonDataset dataset;
  CofferonMetadata& meta = dataset.metadata.emplace();
  meta.resident_count = 0;
  // Records are gathered in place: each starts at its "i" element as the
  // last entry of the dataset and is completed (or dropped, without a "C")
  // once every record has been read.
  std::vector<CofferonCredential>& records = dataset.credentials;
  // One walk of the element heads counts the records, so the vector never
  // moves them while they are read.
  std::size_t starts = 0;
  for (const TlvRange::Element& e : tlv_iter(raw)) starts += e.tag == 'i' ? 1 : 0;
  records.reserve(starts);
  bool open = false;
  std::size_t consumed = 0;
  for (const TlvRange::Element& e : tlv_iter(raw)) {
    consumed += 3 + e.value.size();
    const char ch = static_cast<char>(e.tag);
    if (debug && e.tag != 'm') {
      char head[64];
      std::snprintf(head, sizeof head, "' (0x%02x), value_len=%zu, value_hex=", e.tag, e.value.size());
      detail::log_debug("Cofferon TLV: tag='" + tag_text(e.tag) + head +
                        (e.value.empty() ? std::string("empty") : hex_lower(e.value)));
    }
    if (ch == 'm') {
      meta.master_secret.assign(e.value.begin(), e.value.end());
    } else if (ch == 'c') {
      meta.counter = std::string(e.value);
    } else if (ch == 's') {
      meta.serial = decode_padded_text(e.value);
    } else if (ch == 'r') {
      meta.resident_count = e.value.empty() ? 0 : static_cast<unsigned char>(e.value[0]);
      if (debug) detail::log_debug("Cofferon resident_count from TLV: " + std::to_string(*meta.resident_count));
    } else if (ch == 'i') {
      if (open && debug) {
        detail::log_debug("Cofferon: Added credential to list, total now: " + std::to_string(records.size()));
      }
      const std::int64_t index = e.value.empty() ? 0 : static_cast<unsigned char>(e.value[0]);
      if (debug) detail::log_debug("Cofferon: Starting new credential with index: " + std::to_string(index));
      CofferonCredential& c = records.emplace_back();
      c.index = index;
      c.raw.emplace('i', e.value);
      open = true;
    } else if (open && is_credential_tag(ch)) {
      records.back().raw.insert_or_assign(ch, std::string(e.value));
      if (debug) detail::log_debug(std::string("Cofferon: Added field '") + ch + "' to current credential");
    } else {
      if (!meta.extra) meta.extra.emplace();
      meta.extra->emplace_back(e.tag, std::string(e.value));
      if (debug) detail::log_debug("Cofferon: Added unknown field '" + tag_text(e.tag) + "' to metadata");
    }
  }
  if (open && debug) {
    detail::log_debug("Cofferon: Added final credential to list, total: " + std::to_string(records.size()));
  }
  if (consumed < raw.size()) meta.status_word = std::string(raw.substr(consumed, 2));
  meta.complete = raw.size() == consumed + 2 && meta.status_word == std::string_view("\x90\x00", 2);
  if (debug) {
    detail::log_debug("Cofferon: Raw credentials found: " + std::to_string(records.size()));
    detail::log_debug("Cofferon: Metadata resident_count: " + std::to_string(*meta.resident_count));
  }
  std::size_t kept = 0;
  for (std::size_t i = 0; i < records.size(); ++i) {
    CofferonCredential& entry = records[i];
    const auto c = entry.raw.find('C');
    if (c == entry.raw.end() || c->second.empty()) continue;
    entry.credential_id = c->second;
    const auto field = [&](char tag) -> std::string_view {
      const auto it = entry.raw.find(tag);
      return it == entry.raw.end() ? std::string_view() : std::string_view(it->second);
    };
    entry.user_id = std::string(field('I'));
    entry.user_name = decode_padded_text(field('N'));
    entry.display_name = decode_padded_text(field('D'));
    entry.icon = decode_padded_text(field('O'));
    entry.rp_id = decode_padded_text(field('R'));
    if (debug) {
      detail::log_debug("Cofferon: Formatted credential " + std::to_string(entry.index) + " with user_name='" +
                        entry.user_name + "', rp_id='" + entry.rp_id + "'");
    }
    if (kept != i) records[kept] = std::move(entry);
    ++kept;
  }
  records.erase(records.begin() + static_cast<std::ptrdiff_t>(kept), records.end());
  if (debug) {
    detail::log_debug("Cofferon: Final formatted credentials count: " + std::to_string(dataset.credentials.size()));
  }
  return dataset;
}

std::string cofferon_restore_payload(CofferonDataset& dataset) {
  if (!dataset.metadata) dataset.metadata.emplace();
  CofferonMetadata& meta = *dataset.metadata;
  meta.resident_count = static_cast<std::int64_t>(dataset.credentials.size());
  if (meta.master_secret.empty()) {
    throw std::runtime_error("Cofferon backup data is missing master secret; restore aborted.");
  }
  // One byte holds the count and each index: refuse what it cannot hold.
  if (dataset.credentials.size() > COFFERON_MAX_CREDENTIALS) {
    throw std::invalid_argument("Cofferon backup holds more than 255 credentials; restore refused.");
  }
  for (const CofferonCredential& c : dataset.credentials) {
    if (c.index < 0 || c.index > 255) throw std::invalid_argument("Cofferon credential index outside 0..255; restore refused.");
  }
  // The master secret goes first: packed straight from its wiped container
  // into a block reserved for the whole payload (the bound of one APDU), so
  // no growth or temporary leaves a copy behind.
  std::string payload;
  payload.reserve(COFFERON_MAX_ANSWER_BYTES);
  {
    const std::string_view secret(reinterpret_cast<const char*>(meta.master_secret.data()), meta.master_secret.size());
    if (secret.size() > 0xFFFF) throw std::out_of_range("TLV value too long: " + std::to_string(secret.size()));
    payload += 'm';
    payload += static_cast<char>(secret.size() >> 8);
    payload += static_cast<char>(secret.size() & 0xFF);
    payload += secret;
  }
  if (!meta.counter.empty()) payload += tlv_pack('c', meta.counter);
  if (!meta.serial.empty()) payload += tlv_pack('s', meta.serial);
  payload += tlv_pack('r', std::string(1, static_cast<char>(dataset.credentials.size())));
  if (meta.extra) {
    for (const auto& [tag, value] : *meta.extra) {
      try {
        payload += tlv_pack(tag, value);
      } catch (const std::exception&) {
        // A pair that cannot be packed is left out.
      }
    }
  }
  for (const CofferonCredential& c : dataset.credentials) {
    payload += tlv_pack('i', std::string(1, static_cast<char>(c.index)));
    for (const char tag : CREDENTIAL_TAGS) {
      const auto it = c.raw.find(tag);
      if (it != c.raw.end() && !it->second.empty()) payload += tlv_pack(tag, it->second);
    }
  }
  return payload;
}

CofferonBackupIncompleteError answer_too_large() {
  return CofferonBackupIncompleteError("Cofferon answer over " + std::to_string(COFFERON_MAX_ANSWER_BYTES) +
                                       " bytes; collection stopped, the answer is incomplete");
}

void require_complete_backup(const CofferonDataset& dataset) {
  if (!dataset.metadata || !dataset.metadata->complete) {
    throw CofferonBackupIncompleteError(
        "Cofferon backup answer is incomplete; deleting would rewrite the store from it. Delete refused.");
  }
}

std::string cofferon_record_text(const CofferonCredential& c) {
  std::string raw = "{";
  bool first = true;
  for (const auto& [tag, value] : c.raw) {
    if (!first) raw += ", ";
    first = false;
    raw += core::pytext::repr_str(std::string(1, tag)) + ": " + core::pytext::repr_bytes(value);
  }
  raw += "}";
  return "{'index': " + std::to_string(c.index) + ", 'credential_id': " + core::pytext::repr_bytes(c.credential_id) +
         ", 'user_id': " + core::pytext::repr_bytes(c.user_id) + ", 'user_name': " + core::pytext::repr_str(c.user_name) +
         ", 'display_name': " + core::pytext::repr_str(c.display_name) + ", 'icon': " + core::pytext::repr_str(c.icon) +
         ", 'rp_id': " + core::pytext::repr_str(c.rp_id) + ", 'raw': " + raw + "}";
}

std::string cofferon_metadata_text(const CofferonMetadata& m) {
  std::string out = "{'counter': " + core::pytext::repr_bytes(m.counter) + ", 'serial': " +
                    core::pytext::repr_str(m.serial) + ", 'resident_count': " +
                    (m.resident_count ? std::to_string(*m.resident_count) : std::string("None"));
  if (m.extra) {
    out += ", 'extra': [";
    for (std::size_t i = 0; i < m.extra->size(); ++i) {
      if (i != 0) out += ", ";
      out += "(" + core::pytext::repr_str(tag_text((*m.extra)[i].first)) + ", " +
             core::pytext::repr_bytes((*m.extra)[i].second) + ")";
    }
    out += "]";
  }
  out += ", 'status_word': " + core::pytext::repr_bytes(m.status_word) + "}";
  return out;
}

}  // namespace hw

// ---------------------------------------------------------------- provider

std::string HardwareWalletProvider::cofferon_send_apdu(devices::Ctap2& ctap, const std::string& apdu,
                                                       const std::string& rp_id, bool require_uv) {
  std::string hash(32, '\0');
  random_(std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(hash.data()), hash.size()));
  cbor::Map entry;
  entry.emplace_back("type", "public-key");
  entry.emplace_back("id", cbor::Value::bytes(apdu));
  const cbor::Array allow_list{cbor::Value(std::move(entry))};
  cbor::Map options;
  options.emplace_back("up", true);
  if (require_uv) options.emplace_back("uv", true);
  // The answer may hold the vault's master secret: one block, reserved up
  // front so no growth leaves a copy behind, wiped on every way out but the
  // return; each chunk is wiped once appended.
  std::string answer;
  answer.reserve(hw::COFFERON_MAX_ANSWER_BYTES);
  auto wipe = [](std::string& s) { OPENSSL_cleanse(s.data(), s.size()); };
  std::optional<std::int64_t> remaining;
  try {
    devices::AssertionResponse first = ctap.get_assertion(rp_id, hash, allow_list, std::nullopt, options);
    remaining = first.number_of_credentials;
    const bool fits = first.signature.size() <= hw::COFFERON_MAX_ANSWER_BYTES;
    if (fits) answer.append(first.signature);
    wipe(first.signature);
    if (!fits) throw hw::answer_too_large();
  } catch (const CtapError& e) {
    std::throw_with_nested(translate_ctap_error(e));
  } catch (const platform::OsError&) {
    std::throw_with_nested(DeviceError("Cofferon communication failed"));
  }
  while (remaining && *remaining > 1) {
    devices::AssertionResponse next;
    try {
      next = ctap.get_next_assertion();
    } catch (const CtapError&) {
      break;  // a refused chunk ends the collection; the answer so far stands
    }
    // An APDU's Le allows no more: a device that keeps sending is cut off
    // rather than followed.
    if (next.signature.size() > hw::COFFERON_MAX_ANSWER_BYTES - answer.size()) {
      wipe(next.signature);
      wipe(answer);
      throw hw::answer_too_large();
    }
    answer.append(next.signature);
    wipe(next.signature);
    remaining = next.number_of_credentials;
  }
  return answer;
}

hw::CofferonDataset HardwareWalletProvider::cofferon_backup(devices::Ctap2& ctap) {
  std::string answer = cofferon_send_apdu(ctap, hw::build_cofferon_apdu(hw::COFFERON_BACKUP_CMD));
  // It carries the master secret: wiped once parsed, also when parsing throws.
  struct Wipe {
    std::string& s;
    ~Wipe() { OPENSSL_cleanse(s.data(), s.size()); }
  } wipe{answer};
  return hw::parse_cofferon_backup(answer);
}

void HardwareWalletProvider::cofferon_restore(devices::Ctap2& ctap, hw::CofferonDataset& dataset) {
  std::string payload = hw::cofferon_restore_payload(dataset);
  std::string apdu = hw::build_cofferon_apdu(hw::COFFERON_RESTORE_CMD, payload);
  OPENSSL_cleanse(payload.data(), payload.size());
  std::string answer;
  try {
    answer = cofferon_send_apdu(ctap, apdu);
  } catch (...) {
    OPENSSL_cleanse(apdu.data(), apdu.size());
    throw;
  }
  OPENSSL_cleanse(apdu.data(), apdu.size());
  if (answer.size() < 2 || answer.compare(answer.size() - 2, 2, "\x90\x00", 2) != 0) {
    throw DeviceError("Cofferon restore command failed");
  }
}

bool HardwareWalletProvider::cofferon_delete_credential(devices::Ctap2& ctap, const WalletJson& device_info,
                                                        const std::string& credential_id,
                                                        const std::optional<std::string>& credential_id_str) {
  hw::CofferonDataset dataset = cofferon_backup(ctap);
  // A lost chunk would rewrite the store without the passkeys it held.
  hw::require_complete_backup(dataset);
  if (!dataset.metadata) dataset.metadata.emplace();
  hw::CofferonMetadata& meta = *dataset.metadata;
  const std::size_t returned = dataset.credentials.size();
  if (meta.resident_count && *meta.resident_count > static_cast<std::int64_t>(returned)) {
    throw CofferonBackupIncompleteError("The badge holds " + std::to_string(*meta.resident_count) +
                                        " passkeys but returned " + std::to_string(returned) +
                                        " in one backup; deleting would rewrite it with only those and drop the "
                                        "rest. Delete refused.");
  }
  const bool debug = hw::detail::debug_enabled();
  if (debug) {
    std::string list = "[";
    for (std::size_t i = 0; i < dataset.credentials.size(); ++i) {
      if (i != 0) list += ", ";
      list += "'" + hw::b64url_encode(dataset.credentials[i].credential_id) + "'";
    }
    hw::detail::log_debug("Cofferon credential set before delete: " + list + "]");
  }
  const std::string target_text = credential_id_str.value_or("");
  std::vector<hw::CofferonCredential> kept;
  bool matched = false;
  for (hw::CofferonCredential& c : dataset.credentials) {
    bool match = c.credential_id == credential_id;
    const std::string candidate_text = (!match && !target_text.empty()) || debug ? hw::b64url_encode(c.credential_id)
                                                                                 : std::string();
    if (!match && !target_text.empty()) match = candidate_text == target_text;
    if (debug) {
      hw::detail::log_debug("Cofferon delete compare candidate=" + candidate_text + " target=" +
                            (credential_id_str ? *credential_id_str : std::string("None")) +
                            " raw_equal=" + (match ? "True" : "False"));
    }
    if (match) {
      matched = true;
    } else {
      kept.push_back(std::move(c));
    }
  }
  if (!matched) {
    const std::string shown = target_text.empty() ? hw::b64url_encode(credential_id) : target_text;
    const WalletJson* id = core::json::member(device_info, "device_id");
    hw::detail::log_debug("Cofferon delete could not find credential " + shown + " on device " +
                          (id != nullptr && id->is_string() ? id->get<std::string>() : std::string("unknown")));
    return false;
  }
  meta.resident_count = static_cast<std::int64_t>(kept.size());
  dataset.credentials = std::move(kept);
  cofferon_restore(ctap, dataset);
  return true;
}

WalletJson HardwareWalletProvider::list_cofferon_credentials(devices::Ctap2& ctap, const WalletJson& device_info) {
  const WalletJson* id_value = core::json::member(device_info, "device_id");
  const WalletJson* name_value = core::json::member(device_info, "name");
  const std::string device_id = id_value != nullptr && id_value->is_string() ? id_value->get<std::string>() : "";
  const std::string device_name =
      name_value != nullptr && name_value->is_string() ? name_value->get<std::string>() : "";
  hw::detail::log_debug("Starting Cofferon backup operation for device " +
                        (id_value != nullptr && id_value->is_string() ? device_id : std::string("None")));
  hw::CofferonDataset dataset;
  try {
    dataset = cofferon_backup(ctap);
    hw::detail::log_debug("Cofferon backup completed, dataset keys: ['metadata', 'credentials']");
    hw::detail::log_debug("Found " + std::to_string(dataset.credentials.size()) + " credentials in Cofferon backup");
    if (!dataset.credentials.empty() && hw::detail::debug_enabled()) {
      const std::string text = hw::cofferon_record_text(dataset.credentials.front());
      // The first 200 characters; the record text is valid UTF-8.
      std::size_t end = 0;
      for (std::size_t chars = 0; end < text.size(); ++end) {
        if ((static_cast<unsigned char>(text[end]) & 0xC0) != 0x80 && chars++ == 200) break;
      }
      const std::string cut = text.substr(0, end);
      hw::detail::log_debug("First credential sample: " + cut);
    }
    if (hw::detail::debug_enabled() && dataset.metadata) {
      hw::detail::log_debug("Cofferon metadata: " + hw::cofferon_metadata_text(*dataset.metadata));
    }
  } catch (const std::exception& e) {
    hw::detail::log_debug(std::string("Cofferon backup failed: ") + e.what());
    throw;
  }
  WalletJson out = WalletJson::array();
  for (const hw::CofferonCredential& c : dataset.credentials) {
    if (c.credential_id.empty()) continue;
    const std::string id = hw::b64url_encode(c.credential_id);
    WalletJson passkey = WalletJson::object();
    passkey["id"] = id;
    passkey["rawId"] = id;
    passkey["type"] = "public-key";
    const std::string display = c.display_name.empty() ? c.user_name : c.display_name;
    passkey["name"] = display.empty() ? "Passkey " + std::to_string(c.index) : display;
    passkey["rp_id"] = c.rp_id;
    passkey["rp_name"] = c.rp_id;
    passkey["user_id"] = c.user_id.empty() ? std::string() : hw::b64url_encode(c.user_id);
    passkey["user_name"] = c.user_name;
    passkey["display_name"] = display;
    passkey["created_at"] = "";
    passkey["device_id"] = device_id;
    passkey["device_name"] = device_name;
    passkey["source"] = "hardware";
    out.push_back(std::move(passkey));
    std::lock_guard lock(cache_mu_);
    credential_device_[id] = device_id;
  }
  return out;
}

}  // namespace talvenor::durer

#include "platform/smartcard_csp.h"

#include <zlib.h>

#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>

#include "platform/std_streams.h"

namespace talvenor::platform::smartcard_csp {

namespace {

using Bytes = std::vector<std::uint8_t>;
namespace sc = smartcard;

// SELECT of the PIV application (AID A0 00 00 03 08 00 00 10 00 01 00).
const Bytes SELECT_PIV = {0x00, 0xA4, 0x04, 0x00, 0x0B, 0xA0, 0x00, 0x00, 0x03, 0x08,
                          0x00, 0x00, 0x10, 0x00, 0x01, 0x00, 0x00};
constexpr std::uint8_t OBJECT_TAG = 0x53;
constexpr std::uint8_t GUID_TAG = 0x34;
constexpr std::uint8_t CERT_TAG = 0x70;
constexpr std::uint8_t CERT_INFO_TAG = 0x71;
constexpr std::size_t GUID_BYTES = 16;

// One open card: context, connection and transaction, undone in reverse.
class CardSession {
 public:
  explicit CardSession(sc::SmartCardApi& pcsc) : pcsc_(pcsc) {}
  ~CardSession() {
    if (in_transaction_) pcsc_.end_transaction(card_, sc::SCARD_LEAVE_CARD);
    if (card_ != 0) pcsc_.disconnect(card_, sc::SCARD_LEAVE_CARD);
    if (ctx_ != 0) pcsc_.release_context(ctx_);
  }
  CardSession(const CardSession&) = delete;
  CardSession& operator=(const CardSession&) = delete;

  Status open(const std::string& reader) {
    Status s = pcsc_.establish_context(sc::SCARD_SCOPE_SYSTEM, ctx_);
    if (s != sc::SCARD_S_SUCCESS) {
      ctx_ = 0;
      return s;
    }
    std::uint32_t active = 0;
    s = pcsc_.connect(ctx_, reader, sc::SCARD_SHARE_SHARED,
                      static_cast<std::uint32_t>(sc::Protocol::T0) | static_cast<std::uint32_t>(sc::Protocol::T1),
                      card_, active);
    if (s != sc::SCARD_S_SUCCESS) {
      card_ = 0;
      return s;
    }
    protocol_ = active == static_cast<std::uint32_t>(sc::Protocol::T0) ? sc::Protocol::T0 : sc::Protocol::T1;
    s = pcsc_.begin_transaction(card_);
    if (s != sc::SCARD_S_SUCCESS) return s;
    in_transaction_ = true;
    return S_OK;
  }

  // One APDU; the answer's data and its status word.
  Status exchange(const Bytes& apdu, Bytes& data, std::uint16_t& sw) {
    Bytes response;
    const Status s = pcsc_.transmit(card_, protocol_, apdu, response);
    if (s != sc::SCARD_S_SUCCESS) return s;
    if (response.size() < 2) return NTE_BAD_DATA;
    sw = static_cast<std::uint16_t>(response[response.size() - 2] << 8 | response.back());
    data.assign(response.begin(), response.end() - 2);
    return S_OK;
  }

  // GET DATA of `tag` with its 61 xx chain; `present` false for 6A 82.
  // NTE_BAD_DATA, with the reason in `refusal`, for an answer this object
  // alone cannot be read from.
  Status get_data(std::uint32_t tag, Bytes& out, bool& present, std::string& refusal) {
    out.clear();
    present = false;
    refusal.clear();
    Bytes apdu = get_data_apdu(tag);
    for (int i = 0; i < MAX_GET_DATA_EXCHANGES; ++i) {
      Bytes data;
      std::uint16_t sw = 0;
      if (const Status s = exchange(apdu, data, sw); s != S_OK) {
        if (s == NTE_BAD_DATA) refusal = "an answer has no status word";
        return s;
      }
      if (out.size() + data.size() > MAX_OBJECT_BYTES) {
        refusal = "it is longer than " + std::to_string(MAX_OBJECT_BYTES) + " bytes";
        return NTE_BAD_DATA;
      }
      out.insert(out.end(), data.begin(), data.end());
      if (sw == 0x9000) {
        present = true;
        return S_OK;
      }
      if ((sw >> 8) == 0x61) {
        apdu = {0x00, 0xC0, 0x00, 0x00, static_cast<std::uint8_t>(sw & 0xFF)};
        continue;
      }
      if (sw == 0x6A82 || sw == 0x6A80) return S_OK;  // no such object
      char text[8];
      std::snprintf(text, sizeof text, "%04X", sw);
      refusal = std::string("the card answers it with status ") + text;
      return NTE_BAD_DATA;
    }
    refusal = "it takes more than " + std::to_string(MAX_GET_DATA_EXCHANGES) + " exchanges";
    return NTE_BAD_DATA;
  }

  // SELECT and the CHUID's GUID; NTE_BAD_KEYSET for a card that has neither.
  Status select_piv(Bytes& guid) {
    Bytes data;
    std::uint16_t sw = 0;
    if (const Status s = exchange(SELECT_PIV, data, sw); s != S_OK) return s == NTE_BAD_DATA ? NTE_BAD_KEYSET : s;
    if ((sw >> 8) != 0x90 && (sw >> 8) != 0x61) return NTE_BAD_KEYSET;
    Bytes chuid;
    bool present = false;
    std::string refusal;
    if (const Status s = get_data(PIV_CHUID_TAG, chuid, present, refusal); s != S_OK) {
      return s == NTE_BAD_DATA ? NTE_BAD_KEYSET : s;
    }
    if (!present) return NTE_BAD_KEYSET;
    const auto g = chuid_guid(chuid);
    if (!g) return NTE_BAD_KEYSET;
    guid = *g;
    return S_OK;
  }

 private:
  sc::SmartCardApi& pcsc_;
  sc::Context ctx_ = 0;
  sc::CardHandle card_ = 0;
  sc::Protocol protocol_ = sc::Protocol::T1;
  bool in_transaction_ = false;
};

// Length of one BER-TLV element's value at `i` (after its tag); false when it
// runs past the end or uses a form the card never sends.
bool read_length(std::span<const std::uint8_t> bytes, std::size_t& i, std::size_t& length) {
  if (i >= bytes.size()) return false;
  const std::uint8_t first = bytes[i++];
  if (first < 0x80) {
    length = first;
    return true;
  }
  const std::size_t n = first & 0x7F;
  if (n == 0 || n > 3 || i + n > bytes.size()) return false;
  length = 0;
  for (std::size_t k = 0; k < n; ++k) length = (length << 8) | bytes[i++];
  return true;
}

}  // namespace

// ------------------------------------------------------------ pure helpers

std::optional<ContainerSpec> parse_container_spec(std::string_view spec) {
  constexpr std::string_view prefix = "\\\\.\\";
  if (!spec.starts_with(prefix)) return std::nullopt;
  const std::string_view rest = spec.substr(prefix.size());
  const std::size_t slash = rest.rfind('\\');
  if (slash == std::string_view::npos || slash == 0) return std::nullopt;
  return ContainerSpec{std::string(rest.substr(0, slash)), std::string(rest.substr(slash + 1))};
}

std::optional<std::span<const std::uint8_t>> find_tlv(std::span<const std::uint8_t> bytes, std::uint32_t tag) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    std::uint32_t t = bytes[i++];
    if ((t & 0x1F) == 0x1F) {  // multi-byte tag
      for (int k = 0; k < 3; ++k) {
        if (i >= bytes.size()) return std::nullopt;
        const std::uint8_t b = bytes[i++];
        t = (t << 8) | b;
        if ((b & 0x80) == 0) break;
      }
    }
    std::size_t length = 0;
    if (!read_length(bytes, i, length) || length > bytes.size() - i) return std::nullopt;
    if (t == tag) return bytes.subspan(i, length);
    i += length;
  }
  return std::nullopt;
}

std::optional<std::vector<std::uint8_t>> chuid_guid(std::span<const std::uint8_t> chuid) {
  const auto object = find_tlv(chuid, OBJECT_TAG);
  if (!object) return std::nullopt;
  const auto guid = find_tlv(*object, GUID_TAG);
  if (!guid || guid->size() != GUID_BYTES) return std::nullopt;
  return std::vector<std::uint8_t>(guid->begin(), guid->end());
}

std::string container_name(std::span<const std::uint8_t> g, std::uint32_t object_tag) {
  if (g.size() < 13) return {};
  char out[64];
  std::snprintf(out, sizeof out, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%06x", g[3], g[2], g[1],
                g[0], g[5], g[4], g[7], g[6], g[8], g[9], g[10], g[11], g[12], object_tag & 0xFFFFFF);
  return out;
}

Status certificate_of(std::span<const std::uint8_t> object, std::vector<std::uint8_t>& der) {
  der.clear();
  const auto body = find_tlv(object, OBJECT_TAG);
  if (!body) return SCARD_E_NO_SUCH_CERTIFICATE;
  const auto cert = find_tlv(*body, CERT_TAG);
  if (!cert || cert->empty()) return SCARD_E_NO_SUCH_CERTIFICATE;
  if (const auto info = find_tlv(*body, CERT_INFO_TAG); info && !info->empty() && ((*info)[0] & 0x01) != 0) {
    return NTE_BAD_DATA;  // compressed
  }
  der.assign(cert->begin(), cert->end());
  return S_OK;
}

Status inflated_certificate_of(std::span<const std::uint8_t> object, std::vector<std::uint8_t>& der,
                               std::string& refusal, std::size_t max_bytes) {
  refusal.clear();
  const Status plain = certificate_of(object, der);
  if (plain != NTE_BAD_DATA) return plain;
  const auto body = find_tlv(object, OBJECT_TAG);
  const auto packed = body ? find_tlv(*body, CERT_TAG) : std::nullopt;
  if (!packed) return NTE_BAD_DATA;
  z_stream z{};
  if (inflateInit2(&z, 15 + 16) != Z_OK) {  // gzip, as PIV cards store it
    refusal = "no memory to inflate it";
    return NTE_BAD_DATA;
  }
  // One byte of room past the bound tells "too large" from "just fits".
  Bytes out(max_bytes + 1);
  z.next_in = const_cast<Bytef*>(packed->data());
  z.avail_in = static_cast<uInt>(packed->size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  const int rc = inflate(&z, Z_FINISH);
  const std::size_t produced = out.size() - z.avail_out;
  const std::size_t left = z.avail_in;
  const std::string zlib_text = z.msg != nullptr ? z.msg : "";
  inflateEnd(&z);
  if (produced > max_bytes) {
    refusal = "it inflates past " + std::to_string(max_bytes) + " bytes";
  } else if (rc == Z_STREAM_END && left != 0) {
    refusal = std::to_string(left) + " bytes follow its end";
  } else if (rc == Z_STREAM_END) {
    if (produced == 0) {
      refusal = "it inflates to nothing";
    } else {
      out.resize(produced);
      der = std::move(out);
      return S_OK;
    }
  } else if (rc == Z_BUF_ERROR) {
    refusal = "it is truncated";
  } else {
    refusal = "it is no gzip stream" + (zlib_text.empty() ? std::string() : " (" + zlib_text + ")");
  }
  return NTE_BAD_DATA;
}

Status copy_out(std::span<const std::uint8_t> value, std::uint8_t* data, std::uint32_t& length) {
  const auto size = static_cast<std::uint32_t>(value.size());
  if (data != nullptr && length < size) {
    length = size;
    return ERROR_MORE_DATA;
  }
  if (data != nullptr && size != 0) std::memcpy(data, value.data(), size);
  length = size;
  return S_OK;
}

std::vector<std::uint8_t> get_data_apdu(std::uint32_t tag) {
  return {0x00, 0xCB, 0x3F, 0xFF, 0x05, 0x5C, 0x03, static_cast<std::uint8_t>(tag >> 16),
          static_cast<std::uint8_t>(tag >> 8), static_cast<std::uint8_t>(tag), 0x00};
}

// ------------------------------------------------------------ the layer

namespace {

std::mutex g_note_mu;  // guards g_note
Note g_note;

}  // namespace

void set_card_key_note(Note note) {
  std::lock_guard lock(g_note_mu);
  g_note = std::move(note);
}

PivCardKeys::PivCardKeys(smartcard::SmartCardApi& pcsc, Note note) : pcsc_(pcsc), note_(std::move(note)) {
  if (!note_) {
    note_ = [](std::string_view line) {
      Note sink;
      {
        std::lock_guard lock(g_note_mu);
        sink = g_note;
      }
      if (sink) sink(line);
      else print_stderr(line);
    };
  }
}
PivCardKeys::~PivCardKeys() = default;

void PivCardKeys::note_once(const std::string& line) {
  {
    // A card is read at every scan and every acquire: its refusals are said
    // once each (the line names the card's container and the reason).
    std::lock_guard lock(mu_);
    if (!noted_.insert(line).second) return;
    if (noted_.size() > MAX_NOTED_REFUSALS) {
      noted_.clear();
      noted_.insert(line);
    }
  }
  note_(line);
}

Status PivCardKeys::acquire_context(ProvHandle& out, std::string_view container, std::string_view provider,
                                    std::uint32_t prov_type, std::uint32_t flags) {
  out = 0;
  if (provider != CSP_NAME) return NTE_KEYSET_NOT_DEF;
  if (prov_type != PROV_RSA_FULL) return NTE_BAD_PROV_TYPE;
  if ((flags & ~(CRYPT_MACHINE_KEYSET | CRYPT_SILENT)) != 0) return NTE_BAD_FLAGS;
  const std::optional<ContainerSpec> spec = parse_container_spec(container);
  if (!spec) return NTE_BAD_KEYSET;

  Provider p;
  p.reader = spec->reader;
  p.whole_card = spec->container.empty();
  {
    CardSession card(pcsc_);
    if (const Status s = card.open(spec->reader); s != S_OK) return s;
    Bytes guid;
    if (const Status s = card.select_piv(guid); s != S_OK) return s;
    bool known = false;
    for (std::uint32_t tag : PIV_CONTAINER_TAGS) {
      const std::string name = container_name(guid, tag);
      if (!p.whole_card && name != spec->container) continue;
      known = true;
      Bytes object;
      bool present = false;
      std::string refusal;
      if (const Status s = card.get_data(tag, object, present, refusal); s != S_OK) {
        if (s != NTE_BAD_DATA) return s;
        // This slot's object alone: the card's other slots stay listed.
        note_once("smart card: the certificate object of container " + name + " is refused: " + refusal);
        if (p.whole_card) continue;
        return s;
      }
      if (p.whole_card) {
        if (present) p.containers.push_back(name);
        continue;
      }
      if (!present) {
        p.key_status = SCARD_E_NO_SUCH_CERTIFICATE;
        break;
      }
      p.key_status = inflated_certificate_of(object, p.certificate, refusal);
      if (!refusal.empty()) note_once("smart card: the compressed certificate of container " + name + " is refused: " + refusal);
      break;
    }
    if (!p.whole_card && !known) return NTE_BAD_KEYSET;
  }
  std::lock_guard lock(mu_);
  out = ++next_handle_;
  providers_.emplace(out, std::move(p));
  return S_OK;
}

Status PivCardKeys::get_prov_param(ProvHandle prov, std::uint32_t param, std::uint8_t* data, std::uint32_t& length,
                                   std::uint32_t flags) {
  std::lock_guard lock(mu_);
  const auto it = providers_.find(prov);
  if (it == providers_.end()) return ERROR_INVALID_HANDLE;
  if (param != PP_ENUMCONTAINERS) return NTE_BAD_TYPE;
  Provider& p = it->second;
  if (data == nullptr) {
    length = CONTAINER_NAME_BYTES;
    return S_OK;
  }
  if (flags == CRYPT_FIRST) p.next = 0;
  else if (flags != CRYPT_NEXT) return NTE_BAD_FLAGS;
  if (p.next >= p.containers.size()) return ERROR_NO_MORE_ITEMS;
  const std::string& name = p.containers[p.next];
  const Status s = copy_out({reinterpret_cast<const std::uint8_t*>(name.c_str()), name.size() + 1}, data, length);
  if (s == S_OK) ++p.next;
  return s;
}

Status PivCardKeys::get_user_key(ProvHandle prov, std::uint32_t key_spec, KeyHandle& out) {
  out = 0;
  std::lock_guard lock(mu_);
  const auto it = providers_.find(prov);
  if (it == providers_.end()) return ERROR_INVALID_HANDLE;
  const Provider& p = it->second;
  if (key_spec != AT_KEYEXCHANGE || p.whole_card) return NTE_NO_KEY;
  if (p.key_status != S_OK) return p.key_status;
  out = ++next_handle_;
  keys_.emplace(out, Key{p.certificate});
  return S_OK;
}

Status PivCardKeys::get_key_param(KeyHandle key, std::uint32_t param, std::uint8_t* data, std::uint32_t& length,
                                  std::uint32_t flags) {
  std::lock_guard lock(mu_);
  const auto it = keys_.find(key);
  if (it == keys_.end()) return ERROR_INVALID_HANDLE;
  if (param != KP_CERTIFICATE) return NTE_BAD_TYPE;
  if (flags != 0) return NTE_BAD_FLAGS;
  return copy_out(it->second.certificate, data, length);
}

Status PivCardKeys::destroy_key(KeyHandle key) {
  std::lock_guard lock(mu_);
  return keys_.erase(key) ? S_OK : ERROR_INVALID_HANDLE;
}

Status PivCardKeys::release_context(ProvHandle prov, std::uint32_t flags) {
  std::lock_guard lock(mu_);
  if (flags != 0) return NTE_BAD_FLAGS;
  return providers_.erase(prov) ? S_OK : ERROR_INVALID_HANDLE;
}

std::size_t PivCardKeys::open_providers() {
  std::lock_guard lock(mu_);
  return providers_.size();
}

std::size_t PivCardKeys::open_keys() {
  std::lock_guard lock(mu_);
  return keys_.size();
}

CardKeyApi& system_card_keys() {
  static PivCardKeys instance(smartcard::system_smartcard());
  return instance;
}

}  // namespace talvenor::platform::smartcard_csp

/*
 * Turns an authenticator's getInfo reply and its authenticator data into records. For getInfo, the
 * CBOR map is decoded, indexed by member number in one pass and copied into fields, with defaults
 * for some absent members. Authenticator data starts with a fixed header; its flags decide whether
 * an attested credential and then extensions follow, and each step hands the bytes it did not use
 * to the next. Bytes left at the end are an error. Layout faults raise std::invalid_argument,
 * while the CBOR decoder's errors pass through.
 */
#include "devices/protocol/ctap2_replies.h"

#include <array>
#include <cstdio>
#include <stdexcept>

#include "core/pytext.h"

namespace talvenor::devices {

namespace cbor = core::cbor;

namespace {

// Entry i names member i + 1, so the order must follow InfoMember. The array's size is also the
// highest member number accepted and sets the number of slots in Members, so a new member needs
// both an enumerator and a name.
constexpr std::array<const char*, 20> MEMBER_NAMES{
    "VERSIONS",         "EXTENSIONS",         "AAGUID",
    "OPTIONS",          "MAX_MSG_SIZE",       "PIN_UV_PROTOCOLS",
    "MAX_CREDS_IN_LIST", "MAX_CRED_ID_LENGTH", "TRANSPORTS",
    "ALGORITHMS",       "MAX_LARGE_BLOB",     "FORCE_PIN_CHANGE",
    "MIN_PIN_LENGTH",   "FIRMWARE_VERSION",   "MAX_CRED_BLOB_LENGTH",
    "MAX_RPIDS_FOR_MIN_PIN", "PREFERRED_PLATFORM_UV_ATTEMPTS", "UV_MODALITY",
    "CERTIFICATIONS",   "REMAINING_DISC_CREDS",
};

// The member number of a key, or nullopt for any other key.
std::optional<std::int64_t> member_number(const cbor::Value& key) {
  // A text "1" or a negative -4 looks like a member number but must not be taken for one.
  if (key.type() != cbor::Type::Unsigned) return std::nullopt;
  const auto n = key.as_int64();
  if (!n || info_member_name(*n) == nullptr) return std::nullopt;
  return n;
}

// Writes a key for an error message in Python's notation, such as True, None or b'b'. Known
// members get their name, so 3 becomes <AAGUID: 0x03>.
std::string key_text(const cbor::Value& key) {
  if (const auto n = member_number(key)) {
    // The longest name has 30 characters and the rest of the format adds 8, so the text fits with
    // its terminator.
    char buf[64];
    std::snprintf(buf, sizeof buf, "<%s: 0x%02X>", info_member_name(*n), static_cast<unsigned>(*n));
    return buf;
  }
  switch (key.type()) {
    case cbor::Type::Unsigned:
    case cbor::Type::Negative: {
      if (const auto i = key.as_int64()) return std::to_string(*i);
      if (key.type() == cbor::Type::Unsigned) return std::to_string(*key.as_uint64());
      // CBOR stores a negative integer as n, meaning -1 - n, so values below the int64 range are
      // still printable from n.
      const std::uint64_t n = *key.integer_argument();  // the key is -1 - n
      // For the largest n, n + 1 would wrap to 0, so that one number is written out.
      return n == UINT64_MAX ? "-18446744073709551616" : "-" + std::to_string(n + 1);
    }
    case cbor::Type::Text: return core::pytext::repr_str(*key.as_text());
    case cbor::Type::Bytes: return core::pytext::repr_bytes(*key.as_bytes());
    case cbor::Type::Bool: return *key.as_bool() ? "True" : "False";
    case cbor::Type::Null: return "None";
    case cbor::Type::Float: return core::pytext::repr_float(*key.as_double());
    default: return cbor::diagnostic(key);
  }
}

std::string key_list(const cbor::Map& data) {
  std::string out = "[";
  for (std::size_t i = 0; i < data.size(); ++i) {
    if (i) out += ", ";
    out += key_text(data[i].first);
  }
  return out + "]";
}

// Each member's value by its number, found in one walk of the reply; keys
// that are no member number have no slot.
class Members {
 public:
  // Keeps pointers into the map instead of copies, so the map must outlive this object and stay
  // unmodified. A slot is filled only while it is null, so the first of two equal keys would win.
  explicit Members(const cbor::Map& data) {
    for (const auto& [k, v] : data) {
      const auto n = member_number(k);
      if (n && slots_[static_cast<std::size_t>(*n)] == nullptr) slots_[static_cast<std::size_t>(*n)] = &v;
    }
  }
  const cbor::Value* get(InfoMember m) const { return slots_[static_cast<std::size_t>(m)]; }
  // Returns a copy, so the result does not depend on the map any longer.
  cbor::Value get_or(InfoMember m, cbor::Value fallback) const {
    const cbor::Value* v = get(m);
    return v ? *v : std::move(fallback);
  }
  std::optional<cbor::Value> get_opt(InfoMember m) const {
    const cbor::Value* v = get(m);
    if (!v) return std::nullopt;
    return *v;
  }

 private:
  // One slot more than there are names lets a member number be the index directly; slot 0 stays
  // null.
  std::array<const cbor::Value*, MEMBER_NAMES.size() + 1> slots_{};
};

// Reads fixed-size fields off the front of a byte string.
class Reader {
 public:
  explicit Reader(std::string_view data) : rest_(data) {}
  // Checks the length before moving on, so a failed read consumes nothing. The result is a view
  // into the caller's bytes.
  std::string_view take(std::size_t n) {
    if (rest_.size() < n) {
      char buf[96];
      std::snprintf(buf, sizeof buf, "Not enough data to read (need: %zu, had: %zu).", n, rest_.size());
      throw std::invalid_argument(buf);
    }
    std::string_view out = rest_.substr(0, n);
    rest_.remove_prefix(n);
    return out;
  }
  std::uint64_t be(std::size_t n) {
    std::uint64_t v = 0;
    // Big-endian: 00 00 01 00 gives 256. The cast to unsigned char keeps bytes from 0x80 up from
    // being sign-extended into the higher bits.
    for (char c : take(n)) v = (v << 8) | static_cast<unsigned char>(c);
    return v;
  }
  std::string_view rest() const { return rest_; }

 private:
  std::string_view rest_;
};

// Looks only for the labels; the types and lengths of the values are not examined.
bool has_all(const cbor::Value& key, std::initializer_list<std::int64_t> params) {
  for (std::int64_t p : params) {
    if (key.find(p) == nullptr) return false;
  }
  return true;
}

}  // namespace

const char* info_member_name(std::int64_t number) noexcept {
  if (number < 1 || number > static_cast<std::int64_t>(MEMBER_NAMES.size())) return nullptr;
  return MEMBER_NAMES[static_cast<std::size_t>(number - 1)];
}

Info parse_get_info_response(std::string_view reply) {
  cbor::Value decoded = cbor::decode(reply);
  cbor::Map* map = decoded.as_map();
  if (map == nullptr) throw std::invalid_argument("Invalid CTAP2 GetInfo response: not a map");
  Info info;
  info.raw = std::string(reply);
  // The map has to be moved to its final place before Members is built, since the index points at
  // the elements of info.data.
  info.data = std::move(*map);
  const cbor::Map& d = info.data;
  const Members m(d);
  // Checked before AAGUID, so a reply lacking both is reported as missing VERSIONS.
  const cbor::Value* versions = m.get(InfoMember::VERSIONS);
  if (!versions) {
    throw std::invalid_argument("Invalid CTAP2 GetInfo response: missing required VERSIONS field. Got keys: " +
                                key_list(d));
  }
  info.versions = *versions;
  // get_or is used where an absent member has a default value, get_opt where the caller should see
  // that it was absent.
  info.extensions = m.get_or(InfoMember::EXTENSIONS, cbor::Array{});
  const cbor::Value* aaguid = m.get(InfoMember::AAGUID);
  if (!aaguid) {
    throw std::invalid_argument("Invalid CTAP2 GetInfo response: missing required AAGUID field. Got keys: " +
                                key_list(d));
  }
  info.aaguid = *aaguid;
  info.options = m.get_or(InfoMember::OPTIONS, cbor::Map{});
  info.max_msg_size = m.get_or(InfoMember::MAX_MSG_SIZE, 1024);
  info.pin_uv_protocols = m.get_or(InfoMember::PIN_UV_PROTOCOLS, cbor::Array{});
  info.max_creds_in_list = m.get_opt(InfoMember::MAX_CREDS_IN_LIST);
  info.max_cred_id_length = m.get_opt(InfoMember::MAX_CRED_ID_LENGTH);
  info.transports = m.get_or(InfoMember::TRANSPORTS, cbor::Array{});
  info.algorithms = m.get_opt(InfoMember::ALGORITHMS);
  info.max_large_blob = m.get_opt(InfoMember::MAX_LARGE_BLOB);
  info.force_pin_change = m.get_or(InfoMember::FORCE_PIN_CHANGE, false);
  info.min_pin_length = m.get_or(InfoMember::MIN_PIN_LENGTH, 4);
  info.firmware_version = m.get_opt(InfoMember::FIRMWARE_VERSION);
  info.max_cred_blob_length = m.get_opt(InfoMember::MAX_CRED_BLOB_LENGTH);
  info.max_rpids_for_min_pin = m.get_or(InfoMember::MAX_RPIDS_FOR_MIN_PIN, 0);
  // Member 0x11, PREFERRED_PLATFORM_UV_ATTEMPTS, has no field of its own and is found only in
  // info.data.
  info.uv_modality = m.get_opt(InfoMember::UV_MODALITY);
  info.certifications = m.get_or(InfoMember::CERTIFICATIONS, cbor::Map{});
  info.remaining_disc_creds = m.get_opt(InfoMember::REMAINING_DISC_CREDS);
  return info;
}

CoseKey parse_cose_key(const cbor::Value& value) {
  const cbor::Map* map = value.as_map();
  if (map == nullptr) throw std::invalid_argument("COSE key is not a map");
  CoseKey key;
  // The whole map is kept, so labels not looked at here remain available to the caller.
  key.map = *map;
  const cbor::Value* alg = value.find(3);
  // Label 3 is the algorithm. One that is not an integer fitting int64 is refused just like a
  // missing one.
  if (alg == nullptr || !alg->as_int64()) throw std::invalid_argument("COSE key without an algorithm");
  key.alg = *alg->as_int64();
  struct Known {
    std::int64_t alg;
    CoseKey::Kind kind;
    std::initializer_list<std::int64_t> params;
  };
  // EC2: crv, x, y; OKP: crv, x; RSA: n, e.
  static const Known known[] = {
      {-7, CoseKey::Kind::es256, {-1, -2, -3}},   {-35, CoseKey::Kind::es384, {-1, -2, -3}},
      {-8, CoseKey::Kind::eddsa, {-1, -2}},       {-257, CoseKey::Kind::rs256, {-1, -2}},
      {-37, CoseKey::Kind::ps256, {-1, -2}},      {-65535, CoseKey::Kind::rs1, {-1, -2}},
  };
  // Each algorithm is listed once, so at most one entry matches. Without a match, as for -999,
  // kind keeps its default of unsupported and no parameter is required.
  for (const Known& k : known) {
    if (k.alg != *key.alg) continue;
    if (!has_all(value, k.params)) throw std::invalid_argument("COSE key is missing a parameter");
    key.kind = k.kind;
  }
  return key;
}

// The layout is 16 bytes of AAGUID, a 2-byte big-endian length, the credential ID, then the key as
// one CBOR item.
std::pair<AttestedCredentialData, std::string> parse_attested_credential_data(std::string_view data) {
  Reader r(data);
  AttestedCredentialData out;
  out.aaguid = std::string(r.take(16));
  const auto length = static_cast<std::size_t>(r.be(2));
  out.credential_id = std::string(r.take(length));
  // The key has no length field; only decoding it tells where it ends, which is why the number of
  // bytes used is needed below.
  auto [key, used] = cbor::decode_prefix(r.rest());
  out.public_key = parse_cose_key(key);
  // raw is put together from the parsed fields, with the length split into its two bytes again and
  // the key encoded canonically.
  out.raw = out.aaguid;
  out.raw += static_cast<char>(length >> 8);
  out.raw += static_cast<char>(length & 0xFF);
  out.raw += out.credential_id;
  out.raw += cbor::encode_canonical(key);
  // The reader still stands at the start of the key, because decode_prefix worked on a view;
  // skipping the used bytes leaves what follows the key.
  return {std::move(out), std::string(r.rest().substr(used))};
}

AttestedCredentialData attested_credential_data_from_bytes(std::string_view data) {
  auto [record, rest] = parse_attested_credential_data(data);
  if (!rest.empty()) throw std::invalid_argument("Wrong length");
  // A structured binding is not moved implicitly on return, so without std::move the record would
  // be copied.
  return std::move(record);
}

AuthenticatorData parse_authenticator_data(std::string_view data) {
  Reader r(data);
  AuthenticatorData out;
  out.raw = std::string(data);
  // The fixed header is 37 bytes: a 32-byte RP ID hash, one byte of flags and a 4-byte counter.
  out.rp_id_hash = std::string(r.take(32));
  out.flags = static_cast<std::uint8_t>(r.be(1));
  out.counter = static_cast<std::uint32_t>(r.be(4));
  // An owned copy, because the steps below replace it and cut from its front.
  std::string rest(r.rest());
  if (out.is_attested()) {
    auto [record, after] = parse_attested_credential_data(rest);
    out.credential_data = std::move(record);
    rest = std::move(after);
  }
  // The flag with no bytes left is accepted and leaves extensions unset. Extension bytes without
  // the flag are not read here and so end in "Wrong length".
  if (out.has_extension_data() && !rest.empty()) {
    auto [ext, used] = cbor::decode_prefix(rest);
    out.extensions = std::move(ext);
    rest.erase(0, used);
  }
  if (!rest.empty()) throw std::invalid_argument("Wrong length");
  return out;
}

}  // namespace talvenor::devices

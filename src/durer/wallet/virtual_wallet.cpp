#include "durer/wallet/virtual_wallet.h"

#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <limits>
#include <memory>
#include <stdexcept>

#include "core/bytes.h"
#include "core/crypto.h"
#include "core/pytext.h"
#include "durer/wallet/cert_summary.h"
#include "durer/wallet/pcsc_piv.h"

namespace talvenor::durer {

namespace pytext = core::pytext;

namespace virtual_wallet {

namespace {

constexpr std::uint64_t HEAD_LIMIT = 0xFFFFFFFFull;

void append_head(std::string& out, int major_type, std::uint64_t length) {
  const auto prefix = static_cast<std::uint8_t>(major_type << 5);
  char head[5];
  int width = 0;  // bytes of the argument after the first byte
  if (length < 24) {
    head[0] = static_cast<char>(prefix | length);
  } else if (length < 256) {
    head[0] = static_cast<char>(prefix | 24);
    width = 1;
  } else if (length < 65536) {
    head[0] = static_cast<char>(prefix | 25);
    width = 2;
  } else {
    if (length > HEAD_LIMIT) throw std::out_of_range("CBOR argument too large: " + std::to_string(length));
    head[0] = static_cast<char>(prefix | 26);
    width = 4;
  }
  for (int i = 0; i < width; ++i) head[1 + i] = static_cast<char>((length >> (8 * (width - 1 - i))) & 0xFF);
  out.append(head, static_cast<std::size_t>(1 + width));
}

void append_int(std::string& out, std::int64_t value) {
  if (value >= 0) return append_head(out, 0, static_cast<std::uint64_t>(value));
  // -1 - value without overflow for INT64_MIN.
  append_head(out, 1, static_cast<std::uint64_t>(-(value + 1)));
}

void append_text(std::string& out, std::string_view text) {
  if (!pytext::is_valid_utf8(text)) throw std::invalid_argument("Text has no UTF-8 encoding");
  append_head(out, 3, text.size());
  out += text;
}

// Everything is appended to one output, so an object costs no string per item.
void encode_into(std::string& out, const WalletJson& value, int depth);

void encode_array_into(std::string& out, const WalletJson& values, int depth) {
  append_head(out, 4, values.size());
  for (const auto& v : values) encode_into(out, v, depth + 1);
}

void encode_map_into(std::string& out, const WalletJson& value, int depth) {
  append_head(out, 5, value.size());
  for (auto it = value.begin(); it != value.end(); ++it) {
    append_text(out, it.key());
    encode_into(out, it.value(), depth + 1);
  }
}

void encode_into(std::string& out, const WalletJson& value, int depth) {
  if (depth > MAX_CBOR_DEPTH) throw std::out_of_range("CBOR nesting deeper than " + std::to_string(MAX_CBOR_DEPTH));
  switch (value.type()) {
    case WalletJson::value_t::boolean:
      return append_int(out, value.get<bool>() ? 1 : 0);
    case WalletJson::value_t::number_integer:
      return append_int(out, value.get<std::int64_t>());
    case WalletJson::value_t::number_unsigned: {
      const auto u = value.get<std::uint64_t>();
      if (u > HEAD_LIMIT) throw std::out_of_range("CBOR argument too large: " + std::to_string(u));
      return append_int(out, static_cast<std::int64_t>(u));
    }
    case WalletJson::value_t::binary: {
      const auto& bin = value.get_binary();
      append_head(out, 2, bin.size());
      out.append(reinterpret_cast<const char*>(bin.data()), bin.size());
      return;
    }
    case WalletJson::value_t::string:
      return append_text(out, value.get_ref<const std::string&>());
    case WalletJson::value_t::object:
      return encode_map_into(out, value, depth);
    case WalletJson::value_t::array:
      return encode_array_into(out, value, depth);
    case WalletJson::value_t::number_float:
      throw std::invalid_argument("Unsupported CBOR type: " + std::string(pytext::PyValue(0.0).type_name()));
    default:
      throw std::invalid_argument("Unsupported CBOR type: " + std::string(pytext::PyValue(nullptr).type_name()));
  }
}

std::string encoded(const WalletJson& value) {
  std::string out;
  encode_into(out, value, 0);
  return out;
}

}  // namespace

std::string encode_cbor_length(int major_type, std::uint64_t length) {
  std::string out;
  append_head(out, major_type, length);
  return out;
}

std::string encode_cbor_int(std::int64_t value) {
  std::string out;
  append_int(out, value);
  return out;
}

std::string encode_cbor_bytes(std::string_view data) { return encode_cbor_length(2, data.size()) + std::string(data); }

std::string encode_cbor_text(std::string_view text) {
  std::string out;
  append_text(out, text);
  return out;
}

std::string encode_cbor_array(const WalletJson& values) {
  if (!values.is_array()) return encode_cbor(values);
  std::string out;
  encode_array_into(out, values, 0);
  return out;
}

std::string encode_cbor_map(const WalletJson& value) {
  if (!value.is_object()) return encode_cbor(value);
  std::string out;
  out.reserve(256);  // an attestation object fits without a regrowth
  encode_map_into(out, value, 0);
  return out;
}

std::string encode_cbor(const WalletJson& value) { return encoded(value); }

std::pair<std::string, WalletJson> build_cose_key(std::string_view credential_id) {
  std::string seed(64, '\0');
  unsigned int len = 0;
  if (EVP_Digest(credential_id.data(), credential_id.size(), reinterpret_cast<unsigned char*>(seed.data()), &len,
                 EVP_sha512(), nullptr) != 1) {
    throw core::CryptoFailure(core::CryptoFailure::Kind::kLibrary, "SHA-512 failed", core::openssl_error_text());
  }
  const std::string x = seed.substr(0, 32);
  const std::string y = seed.substr(32, 32);
  WalletJson cose = WalletJson::object();
  // Integer labels: the encoder's map keys are texts, so the five entries are
  // written head by head in their fixed order.
  std::string out = encode_cbor_length(5, 5);
  out += encode_cbor_int(1) + encode_cbor_int(2);
  out += encode_cbor_int(3) + encode_cbor_int(-7);
  out += encode_cbor_int(-1) + encode_cbor_int(1);
  out += encode_cbor_int(-2) + encode_cbor_bytes(x);
  out += encode_cbor_int(-3) + encode_cbor_bytes(y);
  WalletJson components = WalletJson::object();
  components["x"] = core::base64url_encode_nopad(x);
  components["y"] = core::base64url_encode_nopad(y);
  return {out, components};
}

}  // namespace virtual_wallet

// ---------------------------------------------------------------- helpers

namespace {

using virtual_wallet::DEVICE_ID;

std::string sha256(std::string_view data) {
  const auto d = core::crypto::sha256({reinterpret_cast<const std::uint8_t*>(data.data()), data.size()});
  return std::string(d.begin(), d.end());
}

// Python truthiness of a JSON value.
bool truthy(const WalletJson& v) {
  switch (v.type()) {
    case WalletJson::value_t::null:
      return false;
    case WalletJson::value_t::boolean:
      return v.get<bool>();
    case WalletJson::value_t::number_integer:
      return v.get<std::int64_t>() != 0;
    case WalletJson::value_t::number_unsigned:
      return v.get<std::uint64_t>() != 0;
    case WalletJson::value_t::number_float:
      return v.get<double>() != 0.0;
    case WalletJson::value_t::string:
      return !v.get_ref<const std::string&>().empty();
    case WalletJson::value_t::binary:
      return !v.get_binary().empty();
    default:
      return !v.empty();
  }
}

bool truthy(const std::optional<WalletJson>& v) { return v && truthy(*v); }

bool non_empty(const std::optional<std::string>& s) { return s && !s->empty(); }

WalletJson device_record() {
  WalletJson uv = WalletJson::object();
  uv["configured"] = true;
  uv["supported"] = true;
  uv["available_methods"] = WalletJson::array();
  uv["pin_supported"] = false;
  uv["pin_set"] = false;
  uv["bio_supported"] = false;
  uv["bio_enrolled"] = false;
  uv["builtin_uv_configured"] = true;
  WalletJson d = WalletJson::object();
  d["device_id"] = DEVICE_ID;
  d["name"] = "Virtual Talvenor Wallet";
  d["type"] = "virtual";
  d["status"] = "ready";
  d["capabilities"] = WalletJson::array({"passkeys", "certificates", "signing"});
  d["user_verification"] = uv;
  return d;
}

WalletJson seeded_record(const char* id, const char* name, const char* rp_id, const char* user, const char* created) {
  WalletJson r = WalletJson::object();
  r["id"] = id;
  r["name"] = name;
  r["rp_id"] = rp_id;
  r["user_id"] = user;
  r["user_name"] = user;
  r["rawId"] = id;
  r["created_at"] = created;
  r["clientExtensionResults"] = WalletJson::object();
  return r;
}

bool is_slot_id(const std::string& slot) {
  for (const auto& [key, name] : cert_summary::PIV_SLOT_NAMES)
    if (key == slot) return true;
  return false;
}

void require_slot_id(const std::string& slot) {
  if (!is_slot_id(slot)) {
    throw std::invalid_argument("Invalid PIV slot: " + slot + ". Must be one of: " + cert_summary::slot_list());
  }
}

std::string client_data(const char* type, const std::string& challenge, const std::string& rp_id, bool spaced) {
  WalletJson j = WalletJson::object();
  j["type"] = type;
  j["challenge"] = challenge;
  j["origin"] = "https://" + rp_id;
  j["crossOrigin"] = false;
  return spaced ? pytext::dumps(j) : pytext::dumps_compact(j);
}

std::string text_field(const WalletJson& map, const char* key) {
  const auto it = map.find(key);
  if (it == map.end() || it->is_null()) return {};
  if (!it->is_string()) throw std::invalid_argument(std::string("'") + key + "' must be a text");
  return it->get<std::string>();
}

// ---------------------------------------------------------------- requests

struct ReqFree {
  void operator()(X509_REQ* r) const { X509_REQ_free(r); }
};
struct ExtStackFree {
  void operator()(STACK_OF(X509_EXTENSION) * s) const { sk_X509_EXTENSION_pop_free(s, X509_EXTENSION_free); }
};

[[noreturn]] void openssl_fail(const char* what) { throw DeviceError(std::string(what) + ": " + core::openssl_error_text()); }

void require_ascii_name(const std::string& value, const char* kind) {
  for (unsigned char c : value) {
    if (c >= 0x80) throw std::invalid_argument(std::string(kind) + " value must be ASCII: " + value);
  }
}

// A bare address: no display name, comment, route or white space.
void require_bare_address(const std::string& email) {
  require_ascii_name(email, "rfc822Name");
  if (email.find_first_of("<>()\",;: \t\r\n") != std::string::npos) {
    throw std::invalid_argument("Invalid rfc822name value: " + email);
  }
}

piv::NamePtr subject_name(const WalletJson& subject) {
  if (!subject.is_object() && !subject.is_null()) throw std::invalid_argument("subject must be a map");
  static constexpr std::pair<const char*, const char*> ORDER[] = {
      {"c", "2.5.4.6"}, {"st", "2.5.4.8"}, {"l", "2.5.4.7"}, {"o", "2.5.4.10"}, {"ou", "2.5.4.11"}};
  piv::NamePtr name(X509_NAME_new());
  if (!name) openssl_fail("subject name");
  const WalletJson empty = WalletJson::object();
  const WalletJson& map = subject.is_object() ? subject : empty;
  for (const auto& [key, oid] : ORDER) {
    const std::string value = text_field(map, key);
    if (!value.empty()) piv::add_name_attribute(name.get(), oid, value);
  }
  const std::string cn = text_field(map, "cn");
  if (cn.empty()) throw std::invalid_argument("Subject must include 'cn' (Common Name)");
  piv::add_name_attribute(name.get(), "2.5.4.3", cn);
  return name;
}

piv::GeneralNamesPtr alt_names(const WalletJson& san) {
  if (!san.is_object() && !san.is_null()) throw std::invalid_argument("san must be a map");
  piv::GeneralNamesPtr names(GENERAL_NAMES_new());
  if (!names) openssl_fail("subject alternative names");
  if (!san.is_object()) return names;
  const std::string upn = text_field(san, "upn");
  if (!upn.empty()) {
    if (upn.size() > 127) {
      throw std::invalid_argument("UPN too long for short-form DER encoding: " + std::to_string(upn.size()) +
                                  " bytes (max 127). UPN: '" + upn + "'");
    }
    // Within 127 bytes the DER length is the one short-form byte.
    piv::add_upn(names.get(), upn);
  }
  const std::string email = text_field(san, "email");
  if (!email.empty()) {
    require_bare_address(email);
    piv::add_email(names.get(), email);
  }
  const std::string dns = text_field(san, "dns");
  if (!dns.empty()) {
    require_ascii_name(dns, "dNSName");
    piv::add_dns(names.get(), dns);
  }
  return names;
}

std::string build_request(const core::pkey::Key& key, const X509_NAME* subject, const GENERAL_NAMES* names,
                          const std::optional<std::string>& challenge_password) {
  std::unique_ptr<X509_REQ, ReqFree> req(X509_REQ_new());
  if (!req || X509_REQ_set_version(req.get(), 0) != 1 || X509_REQ_set_subject_name(req.get(), subject) != 1 ||
      X509_REQ_set_pubkey(req.get(), key.get()) != 1) {
    openssl_fail("certificate request");
  }
  if (sk_GENERAL_NAME_num(names) > 0) {
    std::unique_ptr<STACK_OF(X509_EXTENSION), ExtStackFree> exts(sk_X509_EXTENSION_new_null());
    X509_EXTENSION* ext = X509V3_EXT_i2d(NID_subject_alt_name, 0, const_cast<GENERAL_NAMES*>(names));
    if (!exts || !ext) {
      X509_EXTENSION_free(ext);
      openssl_fail("subject alternative names");
    }
    if (sk_X509_EXTENSION_push(exts.get(), ext) <= 0) {
      X509_EXTENSION_free(ext);
      openssl_fail("subject alternative names");
    }
    if (X509_REQ_add_extensions(req.get(), exts.get()) != 1) openssl_fail("extension request");
  }
  if (challenge_password && !challenge_password->empty()) {
    if (X509_REQ_add1_attr_by_NID(req.get(), NID_pkcs9_challengePassword, V_ASN1_PRINTABLESTRING,
                                  reinterpret_cast<const unsigned char*>(challenge_password->data()),
                                  static_cast<int>(challenge_password->size())) != 1) {
      openssl_fail("challenge password");
    }
  }
  if (X509_REQ_sign(req.get(), key.get(), EVP_sha256()) <= 0) openssl_fail("request signature");
  unsigned char* der = nullptr;
  const int len = i2d_X509_REQ(req.get(), &der);
  if (len < 0) openssl_fail("request encoding");
  const std::string out(reinterpret_cast<char*>(der), static_cast<std::size_t>(len));
  OPENSSL_free(der);
  return cert_summary::csr_pem(out);
}

}  // namespace

// ---------------------------------------------------------------- state

VirtualWalletProvider::VirtualWalletProvider() : VirtualWalletProvider(Sources{}) {}

VirtualWalletProvider::VirtualWalletProvider(Sources sources) : sources_(std::move(sources)) {
  devices_ = WalletJson::object();
  devices_[DEVICE_ID] = device_record();
  credentials_ = WalletJson::object();
  create_mock_credentials();
  aaguid_ = std::string("\x00\x11\x22\x33\x44\x55\x66\x77\x88\x99\xAA\xBB\xCC\xDD\xEE\xFF", 16);
  piv_slots_[DEVICE_ID] = SlotMap{};
}

void VirtualWalletProvider::create_mock_credentials() {
  const WalletJson seeded = WalletJson::array(
      {seeded_record("mock-cred-001", "Test Passkey 1", virtual_wallet::SEEDED_RP_ID, "user123",
                     "2024-01-01T00:00:00Z"),
       seeded_record("mock-cred-002", "Test Passkey 2", virtual_wallet::SEEDED_SUB_RP_ID, "user456",
                     "2024-01-01T01:00:00Z")});
  for (const auto& r : seeded) credentials_[r["id"].get<std::string>()] = r;
}

std::string VirtualWalletProvider::now_text() const {
  const core::Clock& clock = sources_.clock ? *sources_.clock : core::system_clock();
  return pytext::isoformat_utc(clock.now());
}

std::string VirtualWalletProvider::draw_credential_id() {
  if (sources_.credential_id) return sources_.credential_id();
  std::string hex = core::uuid4();
  std::erase(hex, '-');
  return *core::hex_decode(hex);
}

WalletJson VirtualWalletProvider::list_devices() {
  std::lock_guard lock(mutex_);
  WalletJson out = WalletJson::array();
  for (const auto& d : devices_) out.push_back(d);
  return out;
}

WalletJson VirtualWalletProvider::get_device(const std::string& device_id) {
  std::lock_guard lock(mutex_);
  const auto it = devices_.find(device_id);
  return it == devices_.end() ? WalletJson(nullptr) : *it;
}

// ---------------------------------------------------------------- passkeys

std::pair<std::string, WalletJson> VirtualWalletProvider::build_authenticator_data(std::string_view rp_id,
                                                                                   std::string_view credential_id,
                                                                                   int flags_value) const {
  if (flags_value < 0 || flags_value > 255) throw std::out_of_range("flags must fit one byte");
  if (credential_id.size() > 0xFFFF) throw std::out_of_range("credential id length must fit 16 bits");
  auto [cose, components] = virtual_wallet::build_cose_key(credential_id);
  std::string out = sha256(rp_id);
  out += static_cast<char>(flags_value);
  out += std::string("\x00\x00\x00\x01", 4);
  out += aaguid_;
  out += static_cast<char>((credential_id.size() >> 8) & 0xFF);
  out += static_cast<char>(credential_id.size() & 0xFF);
  out += credential_id;
  out += cose;
  return {out, components};
}

WalletJson VirtualWalletProvider::make_credential(const std::optional<std::string>& rp_id,
                                                  const std::optional<std::string>& user_id,
                                                  const std::optional<std::string>& user_name,
                                                  const std::string& challenge, const WalletJson& algorithms,
                                                  const MakeCredentialOptions& options) {
  validate_badge_icon(options.icon);
  const std::string resolved_rp = non_empty(rp_id) ? *rp_id : std::string(DEFAULT_RP_ID);
  const std::string resolved_rp_name = non_empty(options.rp_name) ? *options.rp_name : resolved_rp;
  const std::string resolved_user = non_empty(user_name) ? *user_name : resolved_rp_name;
  const std::string resolved_display = non_empty(options.display_name) ? *options.display_name : resolved_user;

  std::vector<std::string> excluded;
  if (truthy(options.exclude_credentials)) {
    if (!options.exclude_credentials->is_array()) throw std::invalid_argument("exclude_credentials must be a list");
    for (const auto& c : *options.exclude_credentials) {
      if (!c.is_object()) continue;
      const auto it = c.find("id");
      if (it != c.end() && it->is_string()) excluded.push_back(it->get<std::string>());
    }
  }
  int flags = 0x41;
  if (truthy(options.authenticator_selection)) {
    const WalletJson& sel = *options.authenticator_selection;
    if (!sel.is_object()) throw std::invalid_argument("authenticator_selection must be a map");
    const auto it = sel.find("userVerification");
    if (it != sel.end() && *it == "required") flags |= 0x04;
  }
  WalletJson algorithm;
  if (truthy(algorithms)) {
    if (!algorithms.is_array()) throw std::invalid_argument("algorithms must be a list");
    algorithm = algorithms.front();
  } else {
    algorithm = WalletJson::object();
    algorithm["alg"] = -7;
  }

  std::lock_guard lock(mutex_);
  std::string id_bytes;
  std::string raw_id;
  do {
    id_bytes = draw_credential_id();
    raw_id = core::base64url_encode_nopad(id_bytes);
  } while (std::find(excluded.begin(), excluded.end(), raw_id) != excluded.end());

  auto [auth_data, public_key] = build_authenticator_data(resolved_rp, id_bytes, flags);
  WalletJson attestation = WalletJson::object();
  attestation["fmt"] = "none";
  attestation["attStmt"] = WalletJson::object();
  attestation["authData"] = WalletJson::binary(std::vector<std::uint8_t>(auth_data.begin(), auth_data.end()));
  const std::string attestation_b64 = core::base64url_encode_nopad(virtual_wallet::encode_cbor_map(attestation));
  const std::string client_b64 =
      core::base64url_encode_nopad(client_data("webauthn.create", challenge, resolved_rp, true));

  const std::string hex_id = core::hex_encode(id_bytes);
  WalletJson record = WalletJson::object();
  record["id"] = hex_id;
  record["rawId"] = raw_id;
  record["name"] = "Passkey for " + resolved_display;
  record["rp_id"] = resolved_rp;
  record["user_id"] = user_id ? WalletJson(*user_id) : WalletJson(nullptr);
  record["user_name"] = resolved_user;
  record["display_name"] = resolved_display;
  record["icon"] = options.icon.value_or("");
  record["created_at"] = now_text();
  record["algorithm"] = algorithm;
  record["aaguid"] = core::hex_encode(aaguid_);
  record["public_key"] = public_key;
  record["attestation"] = options.attestation ? WalletJson(*options.attestation) : WalletJson(nullptr);
  record["authenticatorSelection"] = options.authenticator_selection.value_or(WalletJson(nullptr));
  record["hints"] = options.hints && !options.hints->empty() ? WalletJson(*options.hints) : WalletJson::array();
  record["extensions"] = truthy(options.extensions) ? *options.extensions : WalletJson::object();
  record["clientExtensionResults"] = WalletJson::object();
  credentials_[hex_id] = record;

  WalletJson response = WalletJson::object();
  response["id"] = raw_id;
  response["rawId"] = raw_id;
  response["response"] = WalletJson::object();
  response["response"]["attestationObject"] = attestation_b64;
  response["response"]["clientDataJSON"] = client_b64;
  response["type"] = "public-key";
  response["clientExtensionResults"] = WalletJson::object();
  return response;
}

WalletJson VirtualWalletProvider::list_credentials() {
  std::lock_guard lock(mutex_);
  WalletJson out = WalletJson::array();
  for (const auto& r : credentials_) out.push_back(r);
  return out;
}

WalletJson VirtualWalletProvider::get_credential(const std::string& credential_id) {
  std::lock_guard lock(mutex_);
  const auto it = credentials_.find(credential_id);
  return it == credentials_.end() ? WalletJson(nullptr) : *it;
}

std::optional<bool> VirtualWalletProvider::delete_credential(const std::string& credential_id) {
  std::lock_guard lock(mutex_);
  return credentials_.erase(credential_id) > 0;
}

std::optional<std::string> VirtualWalletProvider::sign_data(const std::string& credential_id,
                                                            const std::string& /*data*/) {
  std::lock_guard lock(mutex_);
  if (!credentials_.contains(credential_id)) return std::nullopt;
  const auto bytes = core::crypto::random_bytes(64);
  return std::string(bytes.begin(), bytes.end());
}

WalletJson VirtualWalletProvider::get_public_key(const std::string& credential_id) {
  std::lock_guard lock(mutex_);
  const auto it = credentials_.find(credential_id);
  if (it == credentials_.end() || !truthy(*it)) return nullptr;
  WalletJson out = WalletJson::object();
  out["kty"] = "EC";
  out["alg"] = -7;
  out["crv"] = "P-256";
  const auto pk = it->find("public_key");
  if (pk != it->end() && pk->is_object() && !pk->empty()) {
    out["x"] = pk->value("x", WalletJson(nullptr));
    out["y"] = pk->value("y", WalletJson(nullptr));
  } else {
    const auto x = core::crypto::random_bytes(32);
    const auto y = core::crypto::random_bytes(32);
    out["x"] = core::base64url_encode_nopad(std::span<const std::uint8_t>(x));
    out["y"] = core::base64url_encode_nopad(std::span<const std::uint8_t>(y));
  }
  return out;
}

WalletJson VirtualWalletProvider::get_assertion(const std::string& rp_id, const std::string& challenge,
                                                const std::optional<WalletJson>& allow_credentials,
                                                const AssertionOptions& options) {
  std::vector<WalletJson> allowed;
  const bool filter = truthy(allow_credentials);
  if (filter) {
    if (!allow_credentials->is_array()) throw std::invalid_argument("allow_credentials must be a list");
    for (const auto& c : *allow_credentials) {
      if (!c.is_object()) throw std::invalid_argument("allow_credentials entries must be maps");
      allowed.push_back(c.value("id", WalletJson(nullptr)));
    }
  }
  std::lock_guard lock(mutex_);
  std::vector<WalletJson*> candidates;
  for (auto& r : credentials_) {
    const auto it = r.find("rp_id");
    if (it != r.end() && *it == rp_id) candidates.push_back(&r);
  }
  if (candidates.empty()) throw std::invalid_argument("No credentials found for RP ID: " + rp_id);
  if (filter) {
    std::erase_if(candidates, [&](const WalletJson* r) {
      const WalletJson raw = r->value("rawId", WalletJson(nullptr));
      return std::find(allowed.begin(), allowed.end(), raw) == allowed.end();
    });
    if (candidates.empty()) throw std::invalid_argument("No allowed credentials found for RP ID: " + rp_id);
  }
  WalletJson& record = *candidates.front();
  const std::string id = record.value("id", std::string());
  const WalletJson raw_id = record.value("rawId", WalletJson(nullptr));
  const WalletJson user = record.value("user_id", WalletJson(nullptr));

  const int flags = options.user_verification == "required" ? 0x05 : 0x01;
  std::uint64_t count = 0;
  if (const auto it = record.find("sign_count"); it != record.end() && it->is_number_integer()) {
    count = it->get<std::uint64_t>();
  }
  if (count >= 0xFFFFFFFFull) throw std::out_of_range("Signature counter would pass 2^32 - 1");
  ++count;
  record["sign_count"] = count;

  std::string auth_data = sha256(rp_id);
  auth_data += static_cast<char>(flags);
  for (int i = 3; i >= 0; --i) auth_data += static_cast<char>((count >> (8 * i)) & 0xFF);
  const std::string client = client_data("webauthn.get", challenge, rp_id, false);
  const std::string signature = sha256(auth_data + sha256(client) + id);

  WalletJson out = WalletJson::object();
  out["credential_id"] = raw_id;
  out["authenticator_data"] = core::base64url_encode_nopad(auth_data);
  out["signature"] = core::base64url_encode_nopad(signature);
  out["user_handle"] = user.is_string() && !user.get_ref<const std::string&>().empty()
                           ? WalletJson(core::base64url_encode_nopad(user.get<std::string>()))
                           : WalletJson(nullptr);
  out["client_data_json"] = core::base64url_encode_nopad(client);
  return out;
}

// ---------------------------------------------------------------- PIV slots

VirtualWalletProvider::SlotMap& VirtualWalletProvider::piv_slots_of(const std::string& device_id) {
  const auto it = piv_slots_.find(device_id);
  if (it == piv_slots_.end()) throw NotFoundError("Device not found: " + device_id);
  return it->second;
}

std::vector<std::string> VirtualWalletProvider::occupied_slots(const std::string& device_id) {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  for (const auto& [slot, record] : piv_slots_of(device_id)) out.push_back(slot);
  return out;
}

WalletJson VirtualWalletProvider::generate_key(const std::string& device_id, const std::string& slot,
                                               const std::string& algorithm, const std::string& pin_policy,
                                               const std::string& touch_policy) {
  std::lock_guard lock(mutex_);
  SlotMap& slots = piv_slots_of(device_id);
  require_slot_id(slot);
  const std::string upper = pytext::upper(algorithm);
  core::pkey::Key key;
  std::string canonical;
  if (upper == "RSA2048" || upper == "RSA") {
    key = core::pkey::generate_rsa(2048);
    canonical = "RSA2048";
  } else if (upper == "RSA4096") {
    key = core::pkey::generate_rsa(4096);
    canonical = "RSA4096";
  } else if (upper == "ECCP256" || upper == "ECC" || upper == "EC") {
    key = core::pkey::generate_ec("P-256");
    canonical = "ECCP256";
  } else if (upper == "ECCP384") {
    key = core::pkey::generate_ec("P-384");
    canonical = "ECCP384";
  } else {
    throw std::invalid_argument("Unsupported key algorithm: " + algorithm);
  }
  const std::string pem = core::pkey::public_pem(key);
  slots[slot] = SlotRecord{key, pem, canonical, pin_policy, touch_policy, std::nullopt, nullptr};
  WalletJson out = WalletJson::object();
  out["slot"] = slot;
  out["algorithm"] = canonical;
  out["public_key_pem"] = pem;
  return out;
}

WalletJson VirtualWalletProvider::create_csr(const std::string& device_id, const std::string& slot,
                                             const WalletJson& subject, const WalletJson& san,
                                             const std::optional<std::string>& challenge_password,
                                             const std::optional<std::string>& /*public_key_pem*/) {
  std::lock_guard lock(mutex_);
  SlotMap& slots = piv_slots_of(device_id);
  const auto it = slots.find(slot);
  if (it == slots.end() || !it->second.private_key) {
    throw std::runtime_error("No key in slot " + slot + ". Call generate_key first.");
  }
  const SlotRecord& record = it->second;
  const piv::NamePtr name = subject_name(subject);
  const piv::GeneralNamesPtr names = alt_names(san);
  if (challenge_password && !challenge_password->empty()) piv::require_ascii(*challenge_password);
  WalletJson out = WalletJson::object();
  out["csr_pem"] = build_request(record.private_key, name.get(), names.get(), challenge_password);
  out["slot"] = slot;
  out["key_reference"] = slot;
  out["public_key_pem"] = record.public_key_pem ? WalletJson(*record.public_key_pem) : WalletJson(nullptr);
  out["algorithm"] = record.algorithm;
  return out;
}

WalletJson VirtualWalletProvider::import_certificate(const std::string& device_id, const std::string& slot,
                                                     const std::string& cert_pem,
                                                     const std::optional<std::vector<std::string>>& /*chain_pem*/) {
  std::lock_guard lock(mutex_);
  SlotMap& slots = piv_slots_of(device_id);
  require_slot_id(slot);
  core::x509::Certificate cert;
  try {
    cert = core::x509::from_pem(cert_pem);
  } catch (const core::x509::X509Error& e) {
    throw std::invalid_argument(std::string("Unable to load PEM certificate: ") + e.what());
  }
  const std::string print = cert_summary::thumbprint(cert.der());
  WalletJson info = cert_summary::record(cert, slot);
  info["certificate_pem"] = cert_pem;

  auto it = slots.find(slot);
  if (it == slots.end()) {
    SlotRecord fresh;
    fresh.algorithm = info.value("key_algorithm", std::string("Unknown"));
    it = slots.emplace(slot, std::move(fresh)).first;
  }
  it->second.certificate = cert_pem;
  it->second.certificate_info = info;

  WalletJson out = WalletJson::object();
  out["certificate_id"] = device_id + ":" + slot + ":" + info["serial_number"].get<std::string>();
  out["slot"] = slot;
  out["status"] = "imported";
  out["subject"] = info["subject"];
  out["thumbprint"] = print;
  return out;
}

WalletJson VirtualWalletProvider::list_certificates(const std::string& device_id) {
  std::lock_guard lock(mutex_);
  const SlotMap& slots = piv_slots_of(device_id);
  WalletJson out = WalletJson::array();
  for (const auto& [key, name] : cert_summary::PIV_SLOT_NAMES) {
    const auto it = slots.find(std::string(key));
    if (it == slots.end() || !non_empty(it->second.certificate)) continue;
    out.push_back(truthy(it->second.certificate_info) ? it->second.certificate_info : WalletJson::object());
  }
  return out;
}

WalletJson VirtualWalletProvider::read_certificate(const std::string& device_id, const std::string& slot) {
  std::lock_guard lock(mutex_);
  const SlotMap& slots = piv_slots_of(device_id);
  const auto it = slots.find(slot);
  if (it == slots.end() || !non_empty(it->second.certificate)) return nullptr;
  return it->second.certificate_info;
}

void VirtualWalletProvider::delete_certificate(const std::string& device_id, const std::string& slot) {
  std::lock_guard lock(mutex_);
  SlotMap& slots = piv_slots_of(device_id);
  const auto it = slots.find(slot);
  if (it == slots.end() || !non_empty(it->second.certificate)) {
    throw NotFoundError("No certificate in slot " + slot + " on device " + device_id);
  }
  it->second.certificate.reset();
  it->second.certificate_info = nullptr;
}

std::optional<std::string> VirtualWalletProvider::sign_data_piv(const std::string& device_id, const std::string& slot,
                                                                const std::string& data,
                                                                const std::string& algorithm) {
  std::lock_guard lock(mutex_);
  const SlotMap& slots = piv_slots_of(device_id);
  const auto it = slots.find(slot);
  if (it == slots.end() || !it->second.private_key) {
    throw std::runtime_error("No key in PIV slot " + slot + " on device " + device_id);
  }
  const core::pkey::Key& key = it->second.private_key;
  const std::string upper = pytext::upper(algorithm);
  using core::pkey::Digest;
  static constexpr std::pair<std::string_view, Digest> RSA_NAMES[] = {
      {"RS256", Digest::kSha256}, {"RS384", Digest::kSha384}, {"RS512", Digest::kSha512}};
  static constexpr std::pair<std::string_view, Digest> EC_NAMES[] = {{"ES256", Digest::kSha256},
                                                                     {"ES384", Digest::kSha384}};
  for (const auto& [name, digest] : RSA_NAMES) {
    if (upper != name) continue;
    if (key.type() != core::pkey::KeyType::kRsa) {
      throw DeviceError("PKCS#1 v1.5 padding needs an RSA key, not " + key.type_name());
    }
    return core::pkey::sign(key, data, digest);
  }
  for (const auto& [name, digest] : EC_NAMES) {
    if (upper != name) continue;
    if (key.type() != core::pkey::KeyType::kEc) {
      throw DeviceError("ECDSA needs an EC key, not " + key.type_name());
    }
    return core::pkey::sign(key, data, digest);
  }
  throw std::invalid_argument("Unsupported signing algorithm: " + algorithm);
}

}  // namespace talvenor::durer

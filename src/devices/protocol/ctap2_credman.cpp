/*
 * Builds credential management requests, sends them through the shared Ctap2 client and turns the
 * replies into maps. Public methods choose a subcommand and its parameters; call() assembles and
 * authenticates the request, and enumerate() runs a Begin request followed by its GetNext
 * requests. The client is held by reference and must outlive the object. Device errors and
 * malformed answers leave as exceptions, so no partial list is returned.
 */
#include "devices/protocol/ctap2_credman.h"

#include <stdexcept>
#include <utility>

namespace talvenor::devices {

namespace cbor = core::cbor;

bool CredentialManagement::is_supported(const Info& info) {
  if (pin_detail::option_true(info, "credMgmt")) return true;
  bool pre = false;
  if (const cbor::Array* versions = info.versions.as_array()) {
    for (const cbor::Value& v : *versions) {
      if (v.as_text() != nullptr && *v.as_text() == "FIDO_2_1_PRE") pre = true;
    }
  }
  // The preview option counts only together with the FIDO_2_1_PRE version; either one alone is not
  // enough.
  return pre && pin_detail::option_true(info, "credentialMgmtPreview");
}

CredentialManagement::CredentialManagement(Ctap2& ctap, std::shared_ptr<const PinProtocol> protocol,
                                           std::string token)
    : ctap_(ctap), protocol_(std::move(protocol)), token_(token.begin(), token.end()) {
  // token_ holds its own copy by now, so the by-value argument is wiped before it is released.
  OPENSSL_cleanse(token.data(), token.size());
  const Info& info = ctap.info();
  const bool has_cm = info.options.as_map() != nullptr && info.options.find("credMgmt") != nullptr;
  command_ = has_cm ? CTAP_CREDENTIAL_MGMT : CTAP_CREDENTIAL_MGMT_PRE;
}

CredentialManagement::~CredentialManagement() = default;

std::optional<cbor::Value> CredentialManagement::call(std::uint8_t subcommand, std::optional<cbor::Map> params,
                                                      bool auth) {
  cbor::Map body;
  body.emplace_back(credman::KEY_SUBCOMMAND, subcommand);
  // The authenticated message starts with the subcommand byte, and the encoded parameters follow
  // it directly.
  std::string message(1, static_cast<char>(subcommand));
  if (params) {
    cbor::Value p(std::move(*params));
    // Encode before the move below, which empties p. The device checks the authentication over
    // these bytes, so they must equal the parameters as sent in the body.
    cbor::encode_to(message, p, true);
    body.emplace_back(credman::KEY_PARAMS, std::move(p));
  }
  if (auth) {
    body.emplace_back(credman::KEY_PROTOCOL, protocol_->version());
    body.emplace_back(credman::KEY_PIN_UV_AUTH_PARAM, cbor::Value::bytes(protocol_->authenticate(token_, message)));
  }
  return ctap_.send_cbor(command_, cbor::Value(std::move(body)));
}

namespace credman_detail {

cbor::Map answer_map(const std::optional<cbor::Value>& reply) {
  if (!reply) return {};
  const cbor::Map* m = reply->as_map();
  if (m == nullptr) throw std::invalid_argument("Credential management answer is not a map");
  return *m;
}

std::int64_t total(const cbor::Map& first, int key) {
  for (const auto& [k, v] : first) {
    if (k.as_int64() != key) continue;
    const auto n = v.as_int64();
    // Both ends are inclusive: 0 and 10000 pass, while -1, 10001 and a non-integer are refused.
    if (!n || *n < 0 || *n > credman::MAX_TOTAL) {
      throw std::invalid_argument("Credential management answer has an invalid total");
    }
    return *n;
  }
  throw std::invalid_argument("Credential management answer lacks its total");
}

}  // namespace credman_detail

cbor::Map CredentialManagement::get_metadata() {
  return credman_detail::answer_map(call(credman::GET_CREDS_METADATA, std::nullopt, true));
}

std::vector<cbor::Map> CredentialManagement::enumerate(std::uint8_t begin, std::uint8_t next,
                                                       std::optional<cbor::Map> params, int total_key) {
  cbor::Map first = credman_detail::answer_map(call(begin, std::move(params), true));
  // Checked before reserve and the loop, so a device's number cannot set an unbounded allocation
  // or request count.
  const std::int64_t n = credman_detail::total(first, total_key);
  std::vector<cbor::Map> out;
  if (n == 0) return out;
  out.reserve(static_cast<std::size_t>(n));
  out.push_back(std::move(first));
  // The Begin answer is already the first entry, so a total of 3 sends two GetNext requests. The
  // list is completed before returning, because another command in between may end the device's
  // enumeration.
  for (std::int64_t i = 1; i < n; ++i) out.push_back(credman_detail::answer_map(call(next, std::nullopt, false)));
  return out;
}

std::vector<cbor::Map> CredentialManagement::enumerate_rps() {
  return enumerate(credman::ENUMERATE_RPS_BEGIN, credman::ENUMERATE_RPS_NEXT, std::nullopt, credman::RESULT_TOTAL_RPS);
}

std::vector<cbor::Map> CredentialManagement::enumerate_creds(const std::string& rp_id_hash) {
  cbor::Map params;
  params.emplace_back(credman::PARAM_RP_ID_HASH, cbor::Value::bytes(rp_id_hash));
  return enumerate(credman::ENUMERATE_CREDS_BEGIN, credman::ENUMERATE_CREDS_NEXT, std::move(params),
                   credman::RESULT_TOTAL_CREDENTIALS);
}

void CredentialManagement::delete_cred(const cbor::Value& credential_id) {
  cbor::Map params;
  params.emplace_back(credman::PARAM_CREDENTIAL_ID, credential_id);
  // The reply body is ignored; a refusal by the device arrives as CtapError.
  call(credman::DELETE_CREDENTIAL, std::move(params), true);
}

}  // namespace talvenor::devices
